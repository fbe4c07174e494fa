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

#include <oneapi/tbb/task_group.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/column_cells.hpp"
#include "lib/encoder_state.hpp"
#include "lib/grid.hpp"
#include "lib/large_pages.hpp"

namespace kodara {

// What a fit keeps beside the codes it writes: the maps and a row per code,
// to learn the columns, or nothing, to take a table's codes without learning
// it (the texts are then never copied out of the cells).
enum class FitKeeps : bool { CodesOnly, Maps };

struct ColumnFit {
  TextCodeMap encode_map;
  ColumnIndex column = 0;
  CodeTextMap decode_map;
  large_vector<std::uint32_t> rows_by_code;  // see TextColumnFit
};

struct TextColumnFit {
  large_vector<double> codes;  // one per text, in row order; NaN for a marker
  TextCodeMap encode_map;
  CodeTextMap decode_map;
  // For each code, a row that holds its text (empty for a column fitted as
  // entries, whose rows name entries, not texts).
  large_vector<std::uint32_t> rows_by_code;
};

// Every column on the worker pool: text columns are fitted, then every cell of
// the grid is written once, with its column's number or code. Results come in
// ascending column order.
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
  std::span<double> codes_of(std::uint64_t column);
  void keep(std::uint64_t column, TextColumnFit fit);
  // Runs `fit` now, or after the ones running or waiting before it.
  void in_turn(std::function<void()> fit);

  const ColumnCells& cells_;
  Grid& grid_;
  const FitKeeps keeps_;
  const bool columns_apart_;  // the grid lies column by column
  std::vector<large_vector<double>> codes_;
  std::vector<std::uint8_t> written_;  // a byte per column: tasks set theirs concurrently
  std::vector<std::uint8_t> unread_;   // likewise: columns whose read() on the pool failed
  std::vector<std::optional<ColumnFit>> fits_;
  std::mutex turns_mutex_;
  std::deque<std::function<void()>> waiting_turns_;
  bool turn_taken_ = false;
  tbb::task_group tasks_;
  bool finished_ = false;
};

// The codes and maps of one column's texts.
TextColumnFit fit_text_column(const TextColumn& texts, FitKeeps keeps = FitKeeps::Maps);

// The same for a column held as entries: identical to fitting the texts its
// rows hold, one by one.
TextColumnFit fit_entry_column(const EntryColumn& column, FitKeeps keeps = FitKeeps::Maps);

// Both, with each row's code written into `row_codes` (one per row) instead of
// fit.codes, which stays empty.
TextColumnFit fit_text_column(const TextColumn& texts, std::span<double> row_codes,
                              FitKeeps keeps = FitKeeps::Maps);
TextColumnFit fit_entry_column(const EntryColumn& column, std::span<double> row_codes,
                               FitKeeps keeps = FitKeeps::Maps);

}  // namespace kodara
