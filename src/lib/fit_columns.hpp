// Fitting: each text column's distinct texts, ordered by their bytes and numbered,
// become its encode and decode maps; every column's numbers or codes go into the grid.
//
//   Grid grid = Grid::zeros(cells.rows, cells.cols);
//   std::vector<ColumnFit> fits = fit_columns(cells, grid);  // one per text column, ascending
#pragma once

#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"

namespace kodara {

struct ColumnFit {
  TextCodeMap encode_map;
  ColumnIndex column = 0;
  CodeTextMap decode_map;
};

struct TextColumnFit {
  std::vector<double> codes;  // one per text, in row order
  TextCodeMap encode_map;
};

// Every column on the worker pool: number columns are copied into the grid, text
// columns fitted and their codes written. Results come in ascending column order.
std::vector<ColumnFit> fit_columns(const ColumnCells& cells, Grid& grid);

// The codes and encode map of one column's texts.
TextColumnFit fit_text_column(const TextColumn& texts);

// The inverse of an encode map over its coded entries.
CodeTextMap build_decode_map(const TextCodeMap& encode_map);

}  // namespace kodara
