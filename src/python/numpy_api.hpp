// NumPy's C API, loaded the first time kodara needs it.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL kodara_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#ifndef KODARA_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kodara::py {

// Loads the API table unless it is loaded already; a fault when NumPy cannot be imported.
void ensure_numpy_api();

}  // namespace kodara::py
