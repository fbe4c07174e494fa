// Fitting: each text column's distinct texts, ordered by their bytes and numbered,
// become its encode and decode maps; every column's numbers or codes go into the grid.
//
//   Grid grid = Grid::zeros(cells.rows, cells.cols);  // either memory order
//   std::vector<ColumnFit> fits = fit_columns(cells, grid);  // one per text column, ascending
//
// Codes follow the byte order of the texts: the lowest text gets 0, a proper
// prefix sorts before the longer text, and the missing-value markers "nan",
// "NaN" and "<NA>" take no code and become NaN in the grid.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/column_fit.hpp"
#include "lib/grid.hpp"

namespace kodara {

// How one column is fitted: what is kept beside its codes, and where the codes
// go (each row's code into `row_codes`, which holds one per row, where given;
// otherwise into ColumnFit::codes).
struct FitPolicy {
  FitKeeps keeps = FitKeeps::Maps;
  std::optional<std::span<double>> row_codes = std::nullopt;
};

// The codes and maps of one column's texts; of a column held as entries,
// identical to fitting the texts its rows hold, one by one.
ColumnFit fit_column(const TextColumn& texts, FitPolicy policy = {});
ColumnFit fit_column(const EntryColumn& entries, FitPolicy policy = {});

// Every column on the worker pool: text columns are fitted, then every cell of
// the grid is written once, with its column's number or code. Results come in
// ascending column order, without codes (they are in the grid).
std::vector<ColumnFit> fit_columns(const ColumnCells& cells, Grid& grid);

// The same pass, started column by column, so that the pool fits the columns
// already read while the caller still reads the next ones:
//
//   ColumnsFitting fitting(cells, grid);
//   for (c ...) { /* fill column c of cells */ fitting.start(c); }
//   std::vector<ColumnFit> fits = fitting.finish();
//
// A grid that lies column by column gets each column as soon as it is ready:
// a column of numbers within start(), after which the caller may let those
// numbers go, and a text column's codes once it is fitted, which are then let
// go. A row-major grid is written whole by finish(), a tile of rows per task.
// Columns of many distinct texts are fitted one at a time: finding them takes
// some 40 bytes per row, and each such column's loops use the whole pool.
// A fault in any column surfaces from finish(). Leaving the scope without
// finish() (the caller failed) stops the pass and waits for its tasks; the
// grid must outlive the pass.
class ColumnsFitting {
 public:
  // With FitKeeps::CodesOnly, finish() gives no fits.
  ColumnsFitting(const ColumnCells& cells, Grid& grid, FitKeeps keeps = FitKeeps::Maps);
  ~ColumnsFitting();
  ColumnsFitting(const ColumnsFitting&) = delete;
  ColumnsFitting& operator=(const ColumnsFitting&) = delete;

  // Column c of the cells is complete and stays unchanged from now on.
  void start(std::uint64_t column);
  // Column c holds numbers, which the caller has written into a grid that
  // lies column by column itself: its cells hold none.
  void numbers_written(std::uint64_t column);
  // Column c is read on the pool by read(), which fills its cells and says
  // whether it did; the column is then fitted as start() would. A column
  // that read() leaves unread is left out of the grid: the caller fails.
  void read_then_start(std::uint64_t column, std::function<bool()> read);
  // Waits for every column read and fitted so far; a fault in one surfaces here.
  void wait();
  std::vector<ColumnFit> finish();

 private:
  struct Pass;  // what the pool's tasks share, in fit_columns.cpp
  std::unique_ptr<Pass> pass_;
};

}  // namespace kodara
