// Fitting: each text column's distinct texts, ordered by their bytes and numbered,
// become its encode and decode maps; every column's numbers or codes go into the grid.
//
//   Grid grid = Grid::zeros(cells.rows, cells.cols);
//   std::vector<ColumnFit> fits = fit_columns(cells, grid);  // one per text column, ascending
//
// Codes follow the byte order of the texts: the lowest text gets 0, a proper
// prefix sorts before the longer text, and the missing-value markers "nan",
// "NaN" and "<NA>" take no code and become NaN in the grid.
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
  std::vector<double> codes;  // one per text, in row order; NaN for a marker
  TextCodeMap encode_map;
  CodeTextMap decode_map;
};

// Every column on the worker pool: text columns are fitted, then every cell of
// the grid is written once, with its column's number or code. Results come in
// ascending column order.
std::vector<ColumnFit> fit_columns(const ColumnCells& cells, Grid& grid);

// The codes and maps of one column's texts.
TextColumnFit fit_text_column(const TextColumn& texts);

}  // namespace kodara
