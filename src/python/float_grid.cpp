// The float64 fast path.
#include "python/float_grid.hpp"

#include <bit>
#include <cstring>

#include "python/numpy_api.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {
namespace {

bool is_float64_matrix(PyArrayObject* array) {
  if (PyArray_NDIM(array) != 2) return false;
  // PyArray_DescrFromType returns a new reference, so it is stolen into a PyRef that drops it on
  // return.
  PyRef float64 = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_DOUBLE)));
  return PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(float64.get()));
}

double element_at(PyArrayObject* array, std::uint64_t row, std::uint64_t col, bool swapped) {
  // Strides count bytes and may be negative, so the sum is done in signed npy_intp on a char
  // pointer. With strides 32 and 16, cell (1, 1) lies 48 bytes in.
  const char* where = PyArray_BYTES(array) + static_cast<npy_intp>(row) * PyArray_STRIDE(array, 0) +
                      static_cast<npy_intp>(col) * PyArray_STRIDE(array, 1);
  std::uint64_t bits;
  // A view's elements may be misaligned for a double, so the bytes are copied out, not read
  // through a cast pointer.
  std::memcpy(&bits, where, sizeof bits);
  if (swapped) bits = std::byteswap(bits);
  return std::bit_cast<double>(bits);
}

}  // namespace

std::optional<Grid> float64_grid(PyObject* obj) {
  // ensure_numpy_api() must have run before this call: PyArray_Check itself reads the API table.
  if (!PyArray_Check(obj)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (!is_float64_matrix(array)) return std::nullopt;

  const auto rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::uint64_t>(PyArray_DIM(array, 1));
  const bool swapped = PyArray_ISBYTESWAPPED(array);
  const bool row_major = PyArray_IS_C_CONTIGUOUS(array);
  // An array can be contiguous both ways, such as one with a single row; it then counts as
  // row-major.
  const bool column_major = !row_major && PyArray_IS_F_CONTIGUOUS(array);
  if (!swapped && (row_major || column_major)) {
    Grid grid = Grid::zeros(rows, cols, column_major ? Grid::Order::ColumnMajor : Grid::Order::RowMajor);
    // An empty grid skips the copy, as memcpy must not be given a null pointer even for zero
    // bytes.
    if (grid.size() != 0) std::memcpy(grid.data(), PyArray_DATA(array), grid.size() * sizeof(double));
    return grid;
  }
  Grid grid = Grid::zeros(rows, cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) grid.at(r, c) = element_at(array, r, c, swapped);
  }
  return grid;
}

}  // namespace kodara::py
