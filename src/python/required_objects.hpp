// The basic objects (str, int, tuple, list, dict, slice) kodara cannot do
// without: one that CPython cannot create is a fault, not an error to pass on.
#pragma once

#include <Python.h>

#include <source_location>

#include "python/py_ref.hpp"

namespace kodara::py {

// Checks that CPython created a basic object (str, list, tuple, ...). If it
// could not, its pending error goes to the unraisable hook and the call faults.
PyRef require(PyObject* created, std::source_location where = std::source_location::current());

}  // namespace kodara::py
