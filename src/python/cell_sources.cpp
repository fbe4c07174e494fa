// Reading the cells of a table: by item access, or from the arrays' own memory.
#include "python/cell_sources.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/fault.hpp"
#include "python/error.hpp"
#include "python/numpy_api.hpp"

namespace kodara::py {
namespace {

PyRef cell_key(std::uint64_t row, std::uint64_t col) {
  PyRef r = require(PyLong_FromUnsignedLongLong(row));
  PyRef c = require(PyLong_FromUnsignedLongLong(col));
  return require(PyTuple_Pack(2, r.get(), c.get()));
}

// source[key]; an item access that fails is a fault, one that is interrupted an error.
Result<PyRef> item(PyObject* source, PyObject* key) {
  PyRef cell = PyRef::steal(PyObject_GetItem(source, key));
  if (!cell) {
    if (auto stop = take_interrupt()) return failure(std::move(*stop));
    fail_expectation();
  }
  return cell;
}

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// A module that is already imported, or nothing; never imports one.
PyRef loaded_module(const char* name) {
  PyRef key = require(PyUnicode_FromString(name));
  PyRef module = PyRef::steal(PyImport_GetModule(key.get()));
  if (!module && PyErr_Occurred()) (void)Error::fetch();
  return module;
}

PyRef attribute_or_nothing(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) (void)Error::fetch();
  return value;
}

bool plain_dtype(PyArray_Descr* descr) {
  if (PyDataType_ISBYTESWAPPED(descr)) return false;
  switch (descr->type_num) {
    case NPY_OBJECT: case NPY_BOOL:
    case NPY_BYTE: case NPY_UBYTE: case NPY_SHORT: case NPY_USHORT:
    case NPY_INT: case NPY_UINT: case NPY_LONG: case NPY_ULONG:
    case NPY_LONGLONG: case NPY_ULONGLONG:
    case NPY_FLOAT: case NPY_DOUBLE:
    case NPY_UNICODE:
      return true;
    default:
      return false;
  }
}

template <class T>
constexpr NumberColumn::Type number_type_of() {
  using Type = NumberColumn::Type;
  if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? Type::Float32 : Type::Float64;
  } else if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? Type::Int8 : sizeof(T) == 2 ? Type::Int16 : sizeof(T) == 4 ? Type::Int32 : Type::Int64;
  } else {
    return sizeof(T) == 1 ? Type::UInt8 : sizeof(T) == 2 ? Type::UInt16 : sizeof(T) == 4 ? Type::UInt32 : Type::UInt64;
  }
}

// The machine type of a numeric dtype that is read from memory; nothing for object.
std::optional<NumberColumn::Type> number_type(int type_num) {
  switch (type_num) {
    case NPY_BOOL: return NumberColumn::Type::Bool;
    case NPY_BYTE: return number_type_of<npy_byte>();
    case NPY_UBYTE: return number_type_of<npy_ubyte>();
    case NPY_SHORT: return number_type_of<npy_short>();
    case NPY_USHORT: return number_type_of<npy_ushort>();
    case NPY_INT: return number_type_of<npy_int>();
    case NPY_UINT: return number_type_of<npy_uint>();
    case NPY_LONG: return number_type_of<npy_long>();
    case NPY_ULONG: return number_type_of<npy_ulong>();
    case NPY_LONGLONG: return number_type_of<npy_longlong>();
    case NPY_ULONGLONG: return number_type_of<npy_ulonglong>();
    case NPY_FLOAT: return number_type_of<npy_float>();
    case NPY_DOUBLE: return number_type_of<npy_double>();
    default: return std::nullopt;
  }
}

// Column `column` of a 2-D numeric array, or the whole of a 1-D one.
NumberColumn number_column_of(PyArrayObject* array, std::optional<std::uint64_t> column) {
  const std::optional<NumberColumn::Type> type = number_type(PyArray_DESCR(array)->type_num);
  if (!type) throw Fault("number_column_of: not a numeric dtype");
  const char* data = PyArray_BYTES(array);
  if (column) data += static_cast<npy_intp>(*column) * PyArray_STRIDE(array, 1);
  return NumberColumn{data, PyArray_STRIDE(array, 0), *type};
}

// The parts of an array's layout that cell code may change.
struct Layout {
  int ndim;
  const npy_intp* dims;
  const npy_intp* strides;
  const char* data;
};

Layout layout_of(PyArrayObject* array) noexcept {
  return {PyArray_NDIM(array), PyArray_DIMS(array), PyArray_STRIDES(array), PyArray_BYTES(array)};
}

// Where cell `row` of a 1-D array, or cell (row, column) of a 2-D one, lies;
// null when the array no longer has that position (cell code reshaped it).
const char* cell_address(const Layout& layout, std::uint64_t row, std::optional<std::uint64_t> column) noexcept {
  const int ndim = column ? 2 : 1;
  if (layout.ndim != ndim || row >= static_cast<std::uint64_t>(layout.dims[0]) ||
      (column && *column >= static_cast<std::uint64_t>(layout.dims[1]))) [[unlikely]] {
    return nullptr;
  }
  const char* where = layout.data + static_cast<npy_intp>(row) * layout.strides[0];
  if (column) where += static_cast<npy_intp>(*column) * layout.strides[1];
  return where;
}

// The object at cell `row` of a 1-D array, or cell (row, column) of a 2-D one,
// borrowed from the array; null when the array no longer has that position
// (cell code reshaped it).
PyObject* object_at(const Layout& layout, std::uint64_t row, std::optional<std::uint64_t> column) noexcept {
  const char* where = cell_address(layout, row, column);
  if (where == nullptr) [[unlikely]] return nullptr;
  PyObject* object = nullptr;
  std::memcpy(&object, where, sizeof object);
  // An object array holds NULL only before it is filled; NumPy shows those as None.
  return object != nullptr ? object : Py_None;
}

// A cell the array no longer has goes through item access, which reports it.
Result<PyRef> missing_cell(PyArrayObject* array, std::uint64_t row, std::optional<std::uint64_t> column) {
  PyRef key = column ? cell_key(row, *column) : require(PyLong_FromUnsignedLongLong(row));
  return item(reinterpret_cast<PyObject*>(array), key.get());
}

// Cells of exact str, float, int, bool or None run no code while they are
// read, so they are read borrowed. Any other cell is held by a reference of
// our own while its code runs, and since that code may reshape or resize the
// array, the layout is taken anew after it.
Result<void> read_object_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                               ColumnReader& reader) {
  Layout layout = layout_of(array);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kCellsBetweenSignalChecks == kCellsBetweenSignalChecks - 1) {
      if (auto checked = check_signals(); !checked) return checked;
      layout = layout_of(array);  // a handler is Python code too
    }
    PyObject* object = object_at(layout, r, column);
    if (object != nullptr && runs_no_user_code(object)) [[likely]] {
      if (!reader.add_cell(object)) return failure(std::move(reader).interruption());
      continue;
    }
    {
      Result<PyRef> cell = object != nullptr ? PyRef::borrow(object) : missing_cell(array, r, column);
      if (!cell) return failure(std::move(cell.error()));
      if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
    }
    layout = layout_of(array);
  }
  return {};
}

// The UTF-8 of a 'U' cell's code points, up to its last nonzero one, as
// NumPy's item access gives the cell (a numpy.str_ of them, whose str() is
// that text); false when a code point is no Unicode scalar value (a surrogate
// or beyond U+10FFFF), which only NumPy's own item access renders faithfully.
bool utf8_of_code_points(const char* cell, std::size_t count, std::string& utf8) {
  auto code_point = [cell](std::size_t i) {
    std::uint32_t value;
    std::memcpy(&value, cell + i * sizeof value, sizeof value);
    return value;
  };
  while (count > 0 && code_point(count - 1) == 0) --count;
  utf8.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = code_point(i);
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;
      utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// A column of a native-order 'U' array. Its cells never convert with float(),
// so the column is text; each cell's text comes straight from memory, and no
// Python code runs for it, so Ctrl-C is seen at the next signal check. A cell
// holding a code point that is no Unicode scalar value goes through item access.
Result<void> read_unicode_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                                ColumnReader& reader) {
  // Held, so that a dtype given to the array meanwhile cannot take its address.
  const PyRef descr = PyRef::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
  const std::size_t count = static_cast<std::size_t>(PyArray_ITEMSIZE(array)) / sizeof(std::uint32_t);
  std::string utf8;
  utf8.reserve(count * 4);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kCellsBetweenSignalChecks == kCellsBetweenSignalChecks - 1) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    // Taken anew for every cell: a signal handler or a cell's item access is
    // Python code, which may have reshaped the array or given it another dtype.
    const char* cell = reinterpret_cast<PyObject*>(PyArray_DESCR(array)) == descr.get()
                           ? cell_address(layout_of(array), r, column)
                           : nullptr;
    if (cell != nullptr && utf8_of_code_points(cell, count, utf8)) [[likely]] {
      reader.add_text(utf8);
      continue;
    }
    Result<PyRef> item = missing_cell(array, r, column);
    if (!item) return failure(std::move(item.error()));
    if (!reader.add_cell(item->get())) return failure(std::move(reader).interruption());
  }
  return {};
}

// A column of a plain-dtype array: numbers straight from memory, objects one by one.
Result<void> read_array_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                              ColumnReader& reader) {
  const int type_num = PyArray_DESCR(array)->type_num;
  if (type_num == NPY_OBJECT) return read_object_cells(array, rows, column, reader);
  if (type_num == NPY_UNICODE) return read_unicode_cells(array, rows, column, reader);
  // No cell code runs for numbers, so the layout stays as it is.
  for_each_number(number_column_of(array, column), 0, rows,
                  [&reader](std::uint64_t, double number) { reader.add_number(number); });
  return {};
}

Result<void> read_by_item_access(PyObject* source, std::uint64_t rows, std::uint64_t column,
                                 ColumnReader& reader) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % kCellsBetweenSignalChecks == kCellsBetweenSignalChecks - 1) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    PyRef key = cell_key(r, column);
    Result<PyRef> cell = item(source, key.get());
    if (!cell) return failure(std::move(cell.error()));
    if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
  }
  return {};
}

// Whether `source` is a numpy.ndarray or numpy.memmap whose cells can be read
// from its memory: dtype object, bool, integer, float32 or float64, native order.
bool readable_from_memory(PyObject* source) {
  if (!PyArray_Check(source)) return false;
  if (!PyArray_CheckExact(source)) {
    PyRef numpy = loaded_module("numpy");
    if (!numpy) return false;
    PyRef memmap = attribute_or_nothing(numpy.get(), "memmap");
    if (!memmap || reinterpret_cast<PyObject*>(Py_TYPE(source)) != memmap.get()) return false;
  }
  return plain_dtype(PyArray_DESCR(as_array(source)));
}

// The NumPy type a column's to_numpy() must give for its cells to be read
// from memory: its own for a plain NumPy dtype, object for pandas' string
// dtypes (the default for text from pandas 3 on), whose to_numpy() and the
// frame's `values` hold the same cells; nothing for any other dtype.
std::optional<int> readable_type_of(PyObject* series, PyObject* string_dtype_class) {
  PyRef dtype = attribute_or_nothing(series, "dtype");
  if (!dtype) return std::nullopt;
  if (PyArray_DescrCheck(dtype.get())) {
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype.get());
    if (!plain_dtype(descr)) return std::nullopt;
    return descr->type_num;
  }
  if (string_dtype_class != nullptr && PyObject_IsInstance(dtype.get(), string_dtype_class) == 1) {
    return NPY_OBJECT;
  }
  if (PyErr_Occurred()) (void)Error::fetch();
  return std::nullopt;
}

// The column arrays of a pandas.DataFrame (the class itself), by position,
// when every one of them can be read from memory; nothing otherwise.
std::optional<std::vector<PyRef>> dataframe_column_arrays(PyObject* frame, std::uint64_t rows,
                                                          std::uint64_t cols) {
  PyRef pandas = loaded_module("pandas");
  if (!pandas) return std::nullopt;
  PyRef frame_class = attribute_or_nothing(pandas.get(), "DataFrame");
  if (!frame_class || reinterpret_cast<PyObject*>(Py_TYPE(frame)) != frame_class.get()) {
    return std::nullopt;
  }
  PyRef string_dtype_class = attribute_or_nothing(pandas.get(), "StringDtype");
  PyRef iloc = attribute_or_nothing(frame, "iloc");
  if (!iloc) return std::nullopt;
  PyRef all_rows = require(PySlice_New(nullptr, nullptr, nullptr));
  std::vector<PyRef> arrays;
  arrays.reserve(cols);
  for (std::uint64_t c = 0; c < cols; ++c) {
    PyRef position = require(PyLong_FromUnsignedLongLong(c));
    PyRef key = require(PyTuple_Pack(2, all_rows.get(), position.get()));
    PyRef series = PyRef::steal(PyObject_GetItem(iloc.get(), key.get()));
    if (!series) {
      (void)Error::fetch();
      return std::nullopt;
    }
    const std::optional<int> type = readable_type_of(series.get(), string_dtype_class.get());
    if (!type) return std::nullopt;
    PyRef array = PyRef::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
    if (!array) {
      (void)Error::fetch();
      return std::nullopt;
    }
    if (!PyArray_CheckExact(array.get()) || PyArray_NDIM(as_array(array.get())) != 1 ||
        static_cast<std::uint64_t>(PyArray_DIM(as_array(array.get()), 0)) != rows ||
        PyArray_DESCR(as_array(array.get()))->type_num != *type ||
        !plain_dtype(PyArray_DESCR(as_array(array.get())))) {
      return std::nullopt;
    }
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace

CellSource CellSource::of_matrix(PyRef source, std::uint64_t rows, std::uint64_t cols) {
  const bool in_memory = readable_from_memory(source.get()) && PyArray_NDIM(as_array(source.get())) == 2 &&
                         static_cast<std::uint64_t>(PyArray_DIM(as_array(source.get()), 0)) == rows &&
                         static_cast<std::uint64_t>(PyArray_DIM(as_array(source.get()), 1)) == cols;
  return CellSource(in_memory ? Way::ArrayMemory : Way::ItemAccess, std::move(source), {}, rows, cols);
}

CellSource CellSource::of_array(PyObject* array, std::uint64_t rows, std::uint64_t cols) {
  return of_matrix(PyRef::borrow(array), rows, cols);
}

Result<CellSource> CellSource::of_dataframe(PyObject* frame, std::uint64_t rows, std::uint64_t cols) {
  if (auto arrays = dataframe_column_arrays(frame, rows, cols)) {
    return CellSource(Way::ColumnArrays, PyRef(), std::move(*arrays), rows, cols);
  }
  PyRef values = PyRef::steal(PyObject_GetAttrString(frame, "values"));
  if (!values) {
    if (auto stop = take_interrupt()) return failure(std::move(*stop));
    fail_expectation();
  }
  return of_matrix(std::move(values), rows, cols);
}

std::optional<std::vector<NumberColumn>> CellSource::number_columns() const {
  std::vector<NumberColumn> columns;
  columns.reserve(cols_);
  for (std::uint64_t c = 0; c < cols_; ++c) {
    PyArrayObject* array = nullptr;
    std::optional<std::uint64_t> column;
    switch (way_) {
      case Way::ItemAccess: return std::nullopt;
      case Way::ArrayMemory: array = as_array(source_.get()); column = c; break;
      case Way::ColumnArrays: array = as_array(columns_[c].get()); break;
    }
    if (!number_type(PyArray_DESCR(array)->type_num)) return std::nullopt;
    columns.push_back(number_column_of(array, column));
  }
  return columns;
}

Result<void> CellSource::read_column(std::uint64_t column, ColumnReader& reader) {
  expect(column < cols_, "CellSource::read_column: column outside the table");
  switch (way_) {
    case Way::ItemAccess:
      return read_by_item_access(source_.get(), rows_, column, reader);
    case Way::ArrayMemory:
      return read_array_cells(as_array(source_.get()), rows_, column, reader);
    case Way::ColumnArrays:
      return read_array_cells(as_array(columns_[column].get()), rows_, std::nullopt, reader);
  }
  std::unreachable();
}

}  // namespace kodara::py
