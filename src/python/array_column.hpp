// One column of a NumPy array as the array is laid out now, and the cast that
// every reader and builder of arrays shares.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "python/numpy_api.hpp"

namespace kodara::py {

inline PyArrayObject* as_array(PyObject* object) noexcept { return reinterpret_cast<PyArrayObject*>(object); }

// Where the cells of column `column` of a 2-D array, or of the whole of a 1-D
// one, lie. Python code may reshape, resize or retype any array it can reach,
// ours too (a finalizer run by the collector), so a view is taken anew after
// every call that may run it, and never kept across one.
struct ArrayColumn {
  char* data;       // row 0
  npy_intp stride;  // from one row to the next, in bytes

  char* at(std::uint64_t row) const noexcept { return data + static_cast<npy_intp>(row) * stride; }
};

// Nothing when the array no longer has `rows` rows, that column, or the
// dimensions the column needs.
inline std::optional<ArrayColumn> array_column(PyArrayObject* array, std::uint64_t rows,
                                               std::optional<std::uint64_t> column) noexcept {
  if (PyArray_NDIM(array) != (column ? 2 : 1) || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != rows ||
      (column && *column >= static_cast<std::uint64_t>(PyArray_DIM(array, 1)))) [[unlikely]] {
    return std::nullopt;
  }
  char* data = PyArray_BYTES(array);
  if (column) data += static_cast<npy_intp>(*column) * PyArray_STRIDE(array, 1);
  return ArrayColumn{data, PyArray_STRIDE(array, 0)};
}

}  // namespace kodara::py
