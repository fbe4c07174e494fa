// The table as numbers: a new float64 NumPy array, and the grid over its memory.
//
// The workers fill the array's buffer through the grid, so that the array can
// become the result without another copy. No one else sees the array until then.
#pragma once

#include <Python.h>

#include <optional>

#include "lib/grid.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

struct Float64Table {
  PyRef array;  // numpy.ndarray, dtype float64, shape (rows, cols)
  Grid grid;    // over the array's buffer
};

// Cells not yet set, in the given memory order: the caller writes every one.
Float64Table new_float64_table(std::uint64_t rows, std::uint64_t cols,
                               Grid::Order order = Grid::Order::RowMajor);

// A copy of `obj` when it is a NumPy array (of any subtype) with two dimensions
// and a dtype equivalent to float64; nothing otherwise. A contiguous array is
// copied as one block and keeps its memory order.
std::optional<Float64Table> float64_copy(PyObject* obj);

// `array` itself, taken over as the table, when it is a writeable float64
// array of shape (rows, cols) in native byte order, contiguous in either
// order, that owns its buffer; otherwise nothing, and `array` is left as it was.
std::optional<Float64Table> adopt_float64(PyRef& array, std::uint64_t rows, std::uint64_t cols);

}  // namespace kodara::py
