// What kind of table an input is, and its shape: the first two things read of it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

#include "python/error.hpp"

namespace kodara::py {

enum class TableKind { Array, DataFrame };

// Decided by the type's name alone: "ndarray" and "memmap" are arrays,
// "DataFrame" is a DataFrame. Any other type is a TypeError, and its name goes
// to standard output as one line.
Result<TableKind> table_kind(PyObject* obj);

// obj.shape as (rows, cols); anything else is a fault.
Result<std::pair<std::uint64_t, std::uint64_t>> table_shape(PyObject* obj);

}  // namespace kodara::py
