// Where the cells of a table come from: item access on any source that answers
// `source[(r, c)]`, or, for NumPy arrays and DataFrames of plain dtypes, the
// arrays' own memory. Every way yields the same cells, in the same order
// (column by column, rows ascending), running the same cell code.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/number_columns.hpp"
#include "python/arrow_columns.hpp"
#include "python/categorical_columns.hpp"
#include "python/column_reader.hpp"
#include "python/error.hpp"
#include "python/float64_table.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// One column of a DataFrame read column by column: its Arrow text arrays, its
// categories and codes, or else the NumPy array of its cells.
struct FrameColumn {
  PyRef array;
  std::optional<ArrowTextColumn> texts;
  std::optional<CategoricalTextColumn> categorical;

  bool in_array() const noexcept { return !texts && !categorical; }
};

class CellSource {
 public:
  // The cells of an array input, or of a DataFrame input: its own column
  // arrays when every one has a plain dtype, else its `values`.
  static Result<CellSource> of_array(PyObject* array, std::uint64_t rows, std::uint64_t cols);
  static Result<CellSource> of_dataframe(PyObject* frame, std::uint64_t rows, std::uint64_t cols);

  // Every cell of column c, rows ascending. Stops with the error of a signal
  // handler (KeyboardInterrupt), checked every few thousand cells.
  Result<void> read_column(std::uint64_t column, ColumnReader& reader);

  // Column c from row `first_row` on, where read_apart stopped: its cells
  // read as read_column() would read them from that row, into the reader
  // that holds the rows before it. For a column that object_strs() gave.
  Result<void> read_column_from(std::uint64_t column, std::uint64_t first_row, ColumnReader& reader);

  // Whether reading every column runs no Python code but signal checks: a
  // frame of number columns read from memory, and Arrow text and categorical
  // columns that read without it. Its Arrow columns may then be read on
  // worker threads while the calling thread goes on, as no cell's code can
  // run in between; so may its categorical columns that read in one pass.
  bool reads_without_python() const noexcept;
  bool reads_on_worker(std::uint64_t column) const noexcept;
  // Column c's cells, on a worker, for a column that reads_on_worker(c):
  // nothing once every cell is read, else what is wrong with its buffers.
  // Each column is read so once.
  std::optional<std::string> read_column_on_worker(std::uint64_t column, ColumnReader& reader);

  // Every column as numbers in memory, when every column is of a numeric
  // dtype now; nothing otherwise. The memory stays as it is only while no
  // Python code runs: read it before any does.
  std::optional<std::vector<NumberColumn>> number_columns() const;

  // Column c as numbers in memory, when it is of a numeric dtype now; the
  // same caveat holds.
  std::optional<NumberColumn> number_column(std::uint64_t column) const;

  // The source's own array, when it can be the table of numbers itself: a
  // float64 array that pandas made for this call alone (a frame's `values`
  // gathered from blocks of its own) and no one else holds. Nothing
  // otherwise, and the source stays as it was.
  std::optional<Float64Table> fresh_float64_values() &&;

  // The cells of one column of an object array, as it is laid out when
  // asked for: valid until Python code runs. Runs no Python code itself.
  class ObjectStrs {
   public:
    ObjectStrs(const char* data, std::ptrdiff_t stride, std::uint64_t rows) noexcept
        : data_(data), stride_(stride), rows_(rows) {}
    // The cell at `row` when it is an exact str whose UTF-8 is `text`; null
    // otherwise. Borrowed. On any thread, while the one that holds the
    // interpreter runs no Python code: the UTF-8 of a str beyond ASCII is
    // made in `scratch` (see utf8_apart), never in the str.
    PyObject* str_at(std::uint64_t row, std::string_view text, std::string& scratch) const;
    // Asks memory for the cell at `row`, which str_at() will read soon.
    void prefetch(std::uint64_t row) const noexcept;
    // The cells from the first on, into `reader`, for as long as each is one
    // that ColumnReader::add_cell_apart takes and `until` has not passed: on
    // any thread, while the thread that holds the interpreter runs no Python
    // code. The row of the first cell not taken; rows once every one is.
    std::uint64_t read_apart(ColumnReader& reader, std::chrono::steady_clock::time_point until) const;

   private:
    PyObject* cell(std::uint64_t row) const noexcept;
    const char* data_;
    std::ptrdiff_t stride_;
    std::uint64_t rows_;
  };

  // Column `column`'s cells, where they are read from the memory of an
  // object array as it is laid out now; nothing otherwise.
  std::optional<ObjectStrs> object_strs(std::uint64_t column) const noexcept;

 private:
  enum class Way { ItemAccess, ArrayMemory, ColumnArrays };
  CellSource(Way way, PyRef source, std::vector<FrameColumn> columns, std::uint64_t rows, std::uint64_t cols)
      : way_(way), source_(std::move(source)), columns_(std::move(columns)), rows_(rows), cols_(cols) {}
  static Result<CellSource> of_matrix(PyRef source, std::uint64_t rows, std::uint64_t cols, bool fresh);
  // The array whose memory holds column c's cells, and the column of it
  // (nothing for a frame's own column array); nothing where the cells are
  // read by item access or from Arrow or categories.
  struct ColumnArray {
    PyObject* array;
    std::optional<std::uint64_t> column;
  };
  std::optional<ColumnArray> column_array(std::uint64_t column) const noexcept;

  Way way_;
  PyRef source_;               // the 2-D source (item access, array memory)
  std::vector<FrameColumn> columns_;  // a DataFrame's columns
  std::uint64_t rows_;
  std::uint64_t cols_;
  bool fresh_ = false;  // source_ was made for this call (a frame's `values`)
};

}  // namespace kodara::py
