// ColumnReader: one column's cells, read as numbers until the first cell that
// is not a number turns the column into text.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "lib/column_cells.hpp"

namespace kodara::py {

class ColumnReader {
 public:
  explicit ColumnReader(std::uint64_t rows) : rows_(rows) {}

  // A cell object (borrowed). A number column takes exact floats as they are
  // and other cells through float(); a cell that does not convert turns the
  // column into text, and from then on every cell is taken with str().
  void add_cell(PyObject* cell);

  // A value read straight from a numeric array: a number, never text.
  void add_number(double value) { numbers_.push_back(value); }

  bool is_text() const noexcept { return is_text_; }
  void reserve_numbers() { numbers_.reserve(rows_); }

  void move_into(ColumnCells& cells, std::uint64_t column) &&;

 private:
  void become_text();
  void add_text_of(PyObject* cell);

  std::uint64_t rows_;
  bool is_text_ = false;
  std::vector<double> numbers_;
  TextColumn texts_;
};

}  // namespace kodara::py
