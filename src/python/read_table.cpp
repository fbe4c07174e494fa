// Reading a NumPy array or pandas DataFrame into the table kodara works on.
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "lib/fault.hpp"
#include "python/cell_sources.hpp"
#include "python/column_labels.hpp"
#include "python/fit_table.hpp"
#include "python/float_grid.hpp"
#include "python/input_table.hpp"
#include "python/numpy_api.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

enum class TableKind { Array, DataFrame };

void write_stdout_line(std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Decided by the type's name alone: "ndarray" and "memmap" are arrays,
// "DataFrame" is a DataFrame; any other type is refused.
Result<TableKind> table_kind(PyObject* obj) {
  PyRef name_object = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name_object) return failure(Error::fetch());
  std::string name = utf8_text(name_object.get());
  if (name == "ndarray" || name == "memmap") return TableKind::Array;
  if (name == "DataFrame") return TableKind::DataFrame;
  write_stdout_line(name);
  return failure(Error::make(PyExc_TypeError, "Unsupported type: '" + name +
                                                  "'. Supported types are: numpy.ndarray, pandas.DataFrame"));
}

std::uint64_t shape_extent(PyObject* extent) {
  if (!PyLong_Check(extent)) {
    throw Fault("expected a result, but got an error: TypeError: '" + type_qualname(extent) +
                "' object is not an instance of 'int'");
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(extent);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) fail_expectation();
  return value;
}

// obj.shape as (rows, cols); anything else is a fault.
std::pair<std::uint64_t, std::uint64_t> table_shape(PyObject* obj) {
  PyRef shape = PyRef::steal(PyObject_GetAttrString(obj, "shape"));
  if (!shape) fail_expectation();
  if (!PyTuple_Check(shape.get())) {
    throw Fault("expected a result, but got an error: TypeError: '" + type_qualname(shape.get()) +
                "' object is not an instance of 'tuple'");
  }
  if (PyTuple_GET_SIZE(shape.get()) != 2) {
    throw Fault("expected a result, but got an error: ValueError: expected a shape of 2 dimensions, found " +
                std::to_string(PyTuple_GET_SIZE(shape.get())));
  }
  return {shape_extent(PyTuple_GET_ITEM(shape.get(), 0)), shape_extent(PyTuple_GET_ITEM(shape.get(), 1))};
}

bool memory_matches(PyObject* source, std::uint64_t rows, std::uint64_t cols) {
  if (!readable_from_memory(source)) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(source);
  return PyArray_NDIM(array) == 2 && static_cast<std::uint64_t>(PyArray_DIM(array, 0)) == rows &&
         static_cast<std::uint64_t>(PyArray_DIM(array, 1)) == cols;
}

void read_source(PyObject* source, std::uint64_t rows, std::uint64_t cols,
                 std::vector<ColumnReader>& columns) {
  if (memory_matches(source, rows, cols)) {
    read_array_memory(source, rows, cols, columns);
  } else {
    read_by_item_access(source, rows, cols, columns);
  }
}

// Every cell, column by column. A DataFrame whose columns all have plain dtypes
// is read from its own column arrays: `values` would hold the same cells.
ColumnCells read_cells(PyObject* obj, TableKind kind, std::uint64_t rows, std::uint64_t cols) {
  std::vector<ColumnReader> columns(cols, ColumnReader(rows));
  if (kind == TableKind::DataFrame) {
    if (auto arrays = dataframe_column_arrays(obj, rows, cols)) {
      read_column_arrays(*arrays, rows, columns);
    } else {
      PyRef values = PyRef::steal(PyObject_GetAttrString(obj, "values"));
      if (!values) fail_expectation();
      read_source(values.get(), rows, cols, columns);
    }
  } else {
    read_source(obj, rows, cols, columns);
  }
  ColumnCells cells = ColumnCells::empty(rows, cols);
  for (std::uint64_t c = 0; c < cols; ++c) std::move(columns[c]).move_into(cells, c);
  return cells;
}

}  // namespace

Result<InputTable> read_table(PyObject* obj, std::optional<EncodingStrategy> strategy) {
  auto kind = table_kind(obj);
  if (!kind) return failure(std::move(kind.error()));
  std::optional<std::vector<std::string>> names;
  if (*kind == TableKind::DataFrame) {
    auto labels = read_column_labels(obj);
    if (!labels) return failure(std::move(labels.error()));
    names = std::move(*labels);
  }
  ensure_numpy_api();
  if (std::optional<Grid> grid = float64_grid(obj)) {
    return InputTable{std::nullopt, std::move(*grid), nullptr};
  }
  if (!strategy) return failure(Error::make(PyExc_Exception, "Provide a way to encode String!"));
  const auto [rows, cols] = table_shape(obj);
  Grid grid = Grid::zeros(rows, cols);
  ColumnCells cells = read_cells(obj, *kind, rows, cols);
  std::unique_ptr<EncodingInfo> info = fit_table(cells, grid);
  return InputTable{std::move(names), std::move(grid), std::move(info)};
}

}  // namespace kodara::py
