// pandas Categorical text columns, read as their categories and the codes that
// name them: each category's text is read once, not once per cell.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/column_cells.hpp"
#include "lib/large_pages.hpp"
#include "python/column_reader.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

class CategoricalTextColumn {
 public:
  // `series`, a pandas column of `rows` cells of a CategoricalDtype, when every
  // category is an exact str; nothing otherwise, and the column is read by its
  // values. Codes and category texts are copied here, before any cell is read,
  // so that nothing Python code may change later is relied on.
  static Result<std::optional<CategoricalTextColumn>> of(PyObject* series, std::uint64_t rows);

  // Every cell in row order, the same cells as the column's to_numpy() gives:
  // a category's text, and for a missing cell the column's missing value.
  // Reads the column once: the category texts move into the reader.
  Result<void> read(ColumnReader& reader);

  // Whether read() runs no Python code, but for signal checks: missing cells
  // read as NaN, or there are none.
  bool reads_without_python() const noexcept;

  // Whether read() takes every row in one pass that runs no Python code, not
  // even a signal check (it holds a text, and reads without Python): then it
  // may run on a worker thread, as read_in_one_pass().
  bool reads_in_one_pass() const noexcept;
  void read_in_one_pass(ColumnReader& reader);

 private:
  bool missing_is_nan() const noexcept;  // the missing value is a float NaN

  CategoricalTextColumn(TextColumn categories, large_vector<std::int32_t> codes, PyRef missing)
      : categories_(std::move(categories)),
        codes_(std::move(codes)),
        first_text_(static_cast<std::size_t>(
            std::ranges::find_if(codes_, [](std::int32_t code) { return code >= 0; }) - codes_.begin())),
        missing_(std::move(missing)) {}

  TextColumn categories_;
  large_vector<std::int32_t> codes_;  // -1 for a missing cell
  std::size_t first_text_;            // the first row that holds a category; codes_.size() when none does
  PyRef missing_;                     // what to_numpy() holds for a missing cell; null when none is
};

}  // namespace kodara::py
