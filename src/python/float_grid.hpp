// The float64 fast path: a 2-D float64 NumPy array is copied whole, not read cell by cell.
#pragma once

#include <Python.h>

#include <optional>

#include "lib/grid.hpp"

namespace kodara::py {

// A copy of `obj` when it is a NumPy array (of any subtype) with two dimensions
// and a dtype equivalent to float64; nothing otherwise. A contiguous array is
// copied as one block and keeps its memory order.
std::optional<Grid> float64_grid(PyObject* obj);

}  // namespace kodara::py
