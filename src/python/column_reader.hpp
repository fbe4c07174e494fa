// ColumnReader: one column's cells, read as numbers until the first cell that
// is not a number turns the column into text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/column_cells.hpp"
#include "python/error.hpp"

namespace kodara::py {

class ColumnReader {
 public:
  explicit ColumnReader(std::uint64_t rows) : rows_(rows) { numbers_.reserve(rows); }

  // A cell object (borrowed). A number column takes exact floats as they are
  // and other cells through float(); a cell that does not convert turns the
  // column into text, and from then on every cell is taken with str().
  // False when the cell's code was interrupted (Ctrl-C, SystemExit): the call
  // ends with interruption().
  [[nodiscard]] bool add_cell(PyObject* cell) {
    if (is_text_) {
      if (PyUnicode_CheckExact(cell) && PyUnicode_IS_COMPACT_ASCII(cell)) [[likely]] {
        texts_.push_back(std::string_view(static_cast<const char*>(PyUnicode_DATA(cell)),
                                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(cell))));
        return true;
      }
      return add_text_of(cell);
    }
    if (PyFloat_CheckExact(cell)) {
      numbers_.push_back(PyFloat_AS_DOUBLE(cell));
      return true;
    }
    return add_other_cell(cell);
  }

  Error interruption() && { return std::move(*interruption_); }

  // A value read straight from a numeric array: a number, never text.
  void add_number(double value) { numbers_.push_back(value); }

  // The text of a cell read straight from a text array, whose cells never
  // convert with float(): the column turns to text at its first one.
  void add_text(std::string_view text) {
    if (!is_text_) [[unlikely]] become_text();
    texts_.push_back(text);
  }

  void move_into(ColumnCells& cells, std::uint64_t column) &&;

 private:
  bool add_other_cell(PyObject* cell);
  void become_text();
  bool add_text_of(PyObject* cell);
  bool interrupted(Error error);

  std::uint64_t rows_;
  bool is_text_ = false;
  large_vector<double> numbers_;
  TextColumn texts_;
  std::optional<Error> interruption_;
};

// Whether dropping or converting the object can run no Python code of its
// user: exact str, float, int, bool and None. After any other cell, code may
// have run and changed the container the cells come from.
inline bool runs_no_user_code(PyObject* cell) noexcept {
  return PyUnicode_CheckExact(cell) || PyFloat_CheckExact(cell) || PyLong_CheckExact(cell) ||
         PyBool_Check(cell) || cell == Py_None;
}

}  // namespace kodara::py
