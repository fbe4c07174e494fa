// The table as numbers: a new float64 NumPy array, and the grid over its memory.
#include "python/float64_table.hpp"

#include <bit>
#include <cstring>

#include "python/array_column.hpp"
#include "python/error.hpp"
#include "python/numpy_api.hpp"

namespace kodara::py {
namespace {

bool is_float64_matrix(PyArrayObject* array) {
  if (PyArray_NDIM(array) != 2) return false;
  PyRef float64 = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  return PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(float64.get()));
}

double element_at(PyArrayObject* array, std::uint64_t row, std::uint64_t col, bool swapped) {
  const char* where = PyArray_BYTES(array) + static_cast<npy_intp>(row) * PyArray_STRIDE(array, 0) +
                      static_cast<npy_intp>(col) * PyArray_STRIDE(array, 1);
  std::uint64_t bits;
  std::memcpy(&bits, where, sizeof bits);
  if (swapped) bits = std::byteswap(bits);
  return std::bit_cast<double>(bits);
}

// Whether the array's buffer is its own, or that of a base array that only it
// holds (NumPy's transpose of a buffer it just made, as pandas gives a frame's
// `values`), and covers the whole of it.
bool owns_buffer_alone(PyArrayObject* array) {
  if (PyArray_CHKFLAGS(array, NPY_ARRAY_OWNDATA)) return true;
  PyObject* base = PyArray_BASE(array);
  if (base == nullptr || !PyArray_CheckExact(base) || Py_REFCNT(base) != 1) return false;
  auto* base_array = as_array(base);
  return PyArray_CHKFLAGS(base_array, NPY_ARRAY_OWNDATA) && PyArray_DATA(base_array) == PyArray_DATA(array) &&
         PyArray_NBYTES(base_array) == PyArray_NBYTES(array);
}

}  // namespace

Float64Table new_float64_table(std::uint64_t rows, std::uint64_t cols, Grid::Order order) {
  Grid::checked_size(rows, cols);
  ensure_numpy_api();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  const bool column_major = order == Grid::Order::ColumnMajor;
  // Left unset: the reading writes every cell once, and zeroing first would
  // be a pass of its own wherever the allocator hands back memory it used
  // before. PyArray_Empty takes over the descriptor's reference.
  PyRef array = require_array(PyArray_Empty(2, dims, PyArray_DescrFromType(NPY_DOUBLE), column_major ? 1 : 0));
  auto* values = static_cast<double*>(PyArray_DATA(as_array(array.get())));
  return {std::move(array), Grid::over(values, rows, cols, order)};
}

std::optional<Float64Table> adopt_float64(PyRef& array_ref, std::uint64_t rows, std::uint64_t cols) {
  if (!PyArray_Check(array_ref.get())) return std::nullopt;
  PyArrayObject* array = as_array(array_ref.get());
  if (PyArray_NDIM(array) != 2 || PyArray_DESCR(array)->type_num != NPY_DOUBLE || PyArray_ISBYTESWAPPED(array) ||
      !PyArray_ISWRITEABLE(array) || !owns_buffer_alone(array) ||
      static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != rows ||
      static_cast<std::uint64_t>(PyArray_DIM(array, 1)) != cols) {
    return std::nullopt;
  }
  const bool row_major = PyArray_IS_C_CONTIGUOUS(array);
  if (!row_major && !PyArray_IS_F_CONTIGUOUS(array)) return std::nullopt;
  auto* values = static_cast<double*>(PyArray_DATA(array));
  return Float64Table{std::move(array_ref),
                      Grid::over(values, rows, cols, row_major ? Grid::Order::RowMajor : Grid::Order::ColumnMajor)};
}

std::optional<Float64Table> float64_copy(PyObject* obj) {
  if (!PyArray_Check(obj)) return std::nullopt;
  PyArrayObject* array = as_array(obj);
  if (!is_float64_matrix(array)) return std::nullopt;

  const auto rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::uint64_t>(PyArray_DIM(array, 1));
  const bool swapped = PyArray_ISBYTESWAPPED(array);
  const bool row_major = PyArray_IS_C_CONTIGUOUS(array);
  const bool column_major = !row_major && PyArray_IS_F_CONTIGUOUS(array);
  if (!swapped && (row_major || column_major)) {
    Float64Table copy =
        new_float64_table(rows, cols, column_major ? Grid::Order::ColumnMajor : Grid::Order::RowMajor);
    if (copy.grid.size() != 0) {
      std::memcpy(copy.grid.data(), PyArray_DATA(array), copy.grid.size() * sizeof(double));
    }
    return copy;
  }
  Float64Table copy = new_float64_table(rows, cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) copy.grid.at(r, c) = element_at(array, r, c, swapped);
  }
  return copy;
}

}  // namespace kodara::py
