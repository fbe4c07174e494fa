// Reading the cells of a table: by item access, or from the arrays' own memory.
#include "python/cell_sources.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/fault.hpp"
#include "lib/utf8.hpp"
#include "python/error.hpp"
#include "python/numpy_api.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

// Reading arrays while Python code may run.
//
// The rule: no borrowed cell, cached layout (shape, strides, data, dtype) or
// cell address survives a call that can run Python code. Such calls are a
// cell's own code (float(), str()), CPython's conversions that check for
// signals (str() of a large int does), anything that makes Python objects
// (and so may start the garbage collector and its finalizers), and every
// signal check. That code may reshape, resize or retype the array being read,
// or drop the very cell in hand. So the layout is read anew for every cell;
// a cell is read borrowed only where nothing but plain C runs on it
// (ColumnReader::add_plain_cell), and is otherwise held by a reference of our
// own while its code runs; and an array that no longer has the layout the
// reading started from is read by item access, which answers for what it has.
// Arrow buffers keep their sizes while the column holds them, but not their
// contents: every offset, view and index in them is checked against those
// sizes where it is read (see lib/arrow_text.hpp).

enum class CellKind : std::uint8_t { ItemAccess, Number, Object, Unicode };

struct MemoryDtype {
  CellKind kind = CellKind::ItemAccess;
  NumberColumn::Type number{};  // for Number: the machine type of its cells
};

// The dtypes whose cells are read from an array's memory, in native byte
// order, by NumPy type number: the one list of them. Cells of any other dtype
// are read by item access.
constexpr auto kMemoryDtypes = [] {
  std::array<MemoryDtype, NPY_NTYPES_LEGACY> table{};
  auto number = [&table](int type_num, NumberColumn::Type type) { table[type_num] = {CellKind::Number, type}; };
  number(NPY_BOOL, NumberColumn::Type::Bool);
  number(NPY_BYTE, NumberColumn::type_of<npy_byte>());
  number(NPY_UBYTE, NumberColumn::type_of<npy_ubyte>());
  number(NPY_SHORT, NumberColumn::type_of<npy_short>());
  number(NPY_USHORT, NumberColumn::type_of<npy_ushort>());
  number(NPY_INT, NumberColumn::type_of<npy_int>());
  number(NPY_UINT, NumberColumn::type_of<npy_uint>());
  number(NPY_LONG, NumberColumn::type_of<npy_long>());
  number(NPY_ULONG, NumberColumn::type_of<npy_ulong>());
  number(NPY_LONGLONG, NumberColumn::type_of<npy_longlong>());
  number(NPY_ULONGLONG, NumberColumn::type_of<npy_ulonglong>());
  number(NPY_FLOAT, NumberColumn::type_of<npy_float>());
  number(NPY_DOUBLE, NumberColumn::type_of<npy_double>());
  table[NPY_OBJECT] = {CellKind::Object, {}};
  table[NPY_UNICODE] = {CellKind::Unicode, {}};
  return table;
}();

MemoryDtype memory_dtype(PyArray_Descr* descr) noexcept {
  const int type_num = descr->type_num;
  if (PyDataType_ISBYTESWAPPED(descr) || type_num < 0 || type_num >= NPY_NTYPES_LEGACY) return {};
  return kMemoryDtypes[static_cast<std::size_t>(type_num)];
}

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// Where the cells of one column lie in an array's memory.
struct ColumnMemory {
  MemoryDtype dtype;
  const char* data;  // row 0
  npy_intp stride;   // from one row to the next

  const char* at(std::uint64_t row) const noexcept { return data + static_cast<npy_intp>(row) * stride; }
  NumberColumn numbers() const noexcept { return NumberColumn{data, stride, dtype.number}; }
};

// Column `column` of a 2-D array, or the whole of a 1-D one, as the array is
// laid out now; nothing when it no longer has `rows` rows and that column.
std::optional<ColumnMemory> column_memory(PyArrayObject* array, std::uint64_t rows,
                                          std::optional<std::uint64_t> column) noexcept {
  if (PyArray_NDIM(array) != (column ? 2 : 1) || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != rows ||
      (column && *column >= static_cast<std::uint64_t>(PyArray_DIM(array, 1)))) [[unlikely]] {
    return std::nullopt;
  }
  const char* data = PyArray_BYTES(array);
  if (column) data += static_cast<npy_intp>(*column) * PyArray_STRIDE(array, 1);
  return ColumnMemory{memory_dtype(PyArray_DESCR(array)), data, PyArray_STRIDE(array, 0)};
}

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

// Cell `row` of a 1-D array, or cell (row, column) of a 2-D one, by item access.
Result<PyRef> item_of_array(PyArrayObject* array, std::uint64_t row, std::optional<std::uint64_t> column) {
  PyRef key = column ? cell_key(row, *column) : require(PyLong_FromUnsignedLongLong(row));
  return item(reinterpret_cast<PyObject*>(array), key.get());
}

// The column by item access, cell by cell: for an array whose layout is no
// longer the one its reading started from, and for cells of dtypes that are
// not read from memory.
Result<void> read_array_items(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                              ColumnReader& reader) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (signal_check_due(r)) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    Result<PyRef> cell = item_of_array(array, r, column);
    if (!cell) return failure(std::move(cell.error()));
    if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
  }
  return {};
}

// Strs met lately in a column, by address, with the entry each became: where
// cells share str objects (read_csv makes one per distinct text), a cell then
// costs a compare. An address names the same str only while no Python code
// runs: they are forgotten wherever the layout is read again.
template <std::size_t kSlots>
class RecentStrs {
 public:
  std::optional<std::uint32_t> entry_of(PyObject* str) const noexcept {
    const std::size_t slot = slot_of(str);
    if (strs_[slot] != str) return std::nullopt;
    return entries_[slot];
  }
  void remember(PyObject* str, std::uint32_t entry) noexcept {
    const std::size_t slot = slot_of(str);
    strs_[slot] = str;
    entries_[slot] = entry;
  }
  void forget() noexcept { strs_.fill(nullptr); }

 private:
  static std::size_t slot_of(PyObject* str) noexcept {
    return (reinterpret_cast<std::uintptr_t>(str) >> 4) % kSlots;  // objects lie 16 bytes apart at least
  }
  std::array<PyObject*, kSlots> strs_{};
  std::array<std::uint32_t, kSlots> entries_{};
};

// Read between the points where Python code runs, a few thousand cells
// apart, the strs are forgotten often: 12 KiB, which stays in the
// first-level cache, are cleared quickly.
using RecentStrsBetweenChecks = RecentStrs<1024>;
// Read apart from the interpreter, a column's strs are never forgotten, and
// a table of 384 KiB holds the strs of columns of thousands of distinct
// texts (times of day, names, codes), which a small one keeps evicting.
using RecentStrsApart = RecentStrs<32768>;

// A column of an object array. An object array holds NULL only before it is
// filled; NumPy shows those as None. The layout is kept from one cell to the
// next, and read again after every point where Python code may have run: a
// signal check, an item access, a cell's own code (add_cell). add_plain_cell
// runs none.
Result<void> read_object_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                               ColumnReader& reader, std::uint64_t first_row = 0) {
  std::optional<ColumnMemory> memory = column_memory(array, rows, column);
  RecentStrsBetweenChecks recent;
  auto after_python_code = [&] {
    memory = column_memory(array, rows, column);
    recent.forget();
  };
  for (std::uint64_t r = first_row; r < rows; ++r) {
    if (signal_check_due(r)) {
      if (auto checked = check_signals(); !checked) return checked;
      after_python_code();
    }
    if (!memory || memory->dtype.kind != CellKind::Object) [[unlikely]] {
      Result<PyRef> cell = item_of_array(array, r, column);
      if (!cell) return failure(std::move(cell.error()));
      if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
      after_python_code();
      continue;
    }
    PyObject* object = nullptr;
    std::memcpy(&object, memory->at(r), sizeof object);
    if (object == nullptr) object = Py_None;
    if (reader.finds_entries()) [[likely]] {
      if (const std::optional<std::uint32_t> entry = recent.entry_of(object)) {
        reader.add_found_entry(*entry);
        continue;
      }
    }
    if (reader.add_plain_cell(object)) [[likely]] {
      if (reader.finds_entries() && PyUnicode_CheckExact(object)) recent.remember(object, reader.last_entry());
      continue;
    }
    const PyRef cell = PyRef::borrow(object);
    if (!reader.add_cell(cell.get())) return failure(std::move(reader).interruption());
    after_python_code();
  }
  return {};
}

// The UTF-8 of a 'U' cell's code points, up to its last nonzero one, as
// NumPy's item access gives the cell (a numpy.str_ of them, whose str() is
// that text); false when a code point is no Unicode scalar value (a surrogate
// or beyond U+10FFFF), which only NumPy's own item access renders faithfully.
bool utf8_of_unicode_cell(const char* cell, std::size_t count, std::string& utf8) {
  auto code_point = [cell](std::size_t i) {
    std::uint32_t value;
    std::memcpy(&value, cell + i * sizeof value, sizeof value);
    return value;
  };
  while (count > 0 && code_point(count - 1) == 0) --count;
  return utf8_of_code_points<std::uint32_t>(cell, count, utf8);
}

// A column of a native-order 'U' array. Its cells never convert with float(),
// so the column is text; each cell's text comes straight from memory, and no
// Python code runs for it, so Ctrl-C is seen at the next signal check. A cell
// holding a code point that is no Unicode scalar value goes through item access.
Result<void> read_unicode_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                                ColumnReader& reader) {
  // Held, so that a dtype given to the array meanwhile cannot take its
  // address: while the array has this very descriptor, its cells are this wide.
  const PyRef descr = PyRef::borrow(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
  const std::size_t count = static_cast<std::size_t>(PyArray_ITEMSIZE(array)) / sizeof(std::uint32_t);
  std::string utf8;
  utf8.reserve(count * 4);
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (signal_check_due(r)) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    const std::optional<ColumnMemory> memory = column_memory(array, rows, column);
    const bool same_dtype = reinterpret_cast<PyObject*>(PyArray_DESCR(array)) == descr.get();
    if (memory && same_dtype && utf8_of_unicode_cell(memory->at(r), count, utf8)) [[likely]] {
      reader.add_text(utf8);
      continue;
    }
    Result<PyRef> cell = item_of_array(array, r, column);
    if (!cell) return failure(std::move(cell.error()));
    if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
  }
  return {};
}

// One column of an array, by the way its dtype is read. Python code has run
// since the source was made (signal handlers between columns, the cells of
// earlier columns), so the layout is taken as it is now.
Result<void> read_array_cells(PyArrayObject* array, std::uint64_t rows, std::optional<std::uint64_t> column,
                              ColumnReader& reader) {
  const std::optional<ColumnMemory> memory = column_memory(array, rows, column);
  switch (memory ? memory->dtype.kind : CellKind::ItemAccess) {
    case CellKind::Number:
      // No Python code runs while numbers are read, so the layout stays as it is.
      for_each_number(memory->numbers(), 0, rows, [&reader](std::uint64_t, double number) { reader.add_number(number); });
      return {};
    case CellKind::Object: return read_object_cells(array, rows, column, reader);
    case CellKind::Unicode: return read_unicode_cells(array, rows, column, reader);
    case CellKind::ItemAccess: return read_array_items(array, rows, column, reader);
  }
  std::unreachable();
}

Result<void> read_by_item_access(PyObject* source, std::uint64_t rows, std::uint64_t column,
                                 ColumnReader& reader) {
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (signal_check_due(r)) {
      if (auto checked = check_signals(); !checked) return checked;
    }
    PyRef key = cell_key(r, column);
    Result<PyRef> cell = item(source, key.get());
    if (!cell) return failure(std::move(cell.error()));
    if (!reader.add_cell(cell->get())) return failure(std::move(reader).interruption());
  }
  return {};
}

// Whether `source` is a numpy.ndarray or numpy.memmap whose cells are read
// from its memory (see kMemoryDtypes).
Result<bool> readable_from_memory(PyObject* source) {
  if (!PyArray_Check(source)) return false;
  if (!PyArray_CheckExact(source)) {
    Result<PyRef> numpy = loaded_module("numpy");
    if (!numpy) return failure(std::move(numpy.error()));
    if (!*numpy) return false;
    Result<PyRef> memmap = attribute_or_nothing(numpy->get(), "memmap");
    if (!memmap) return failure(std::move(memmap.error()));
    if (!*memmap || reinterpret_cast<PyObject*>(Py_TYPE(source)) != memmap->get()) return false;
  }
  return memory_dtype(PyArray_DESCR(as_array(source))).kind != CellKind::ItemAccess;
}

// isinstance(object, cls), false when cls is missing or the check raises an
// ordinary error.
Result<bool> is_instance(PyObject* object, PyObject* cls) {
  if (cls == nullptr) return false;
  const int is = PyObject_IsInstance(object, cls);
  if (is < 0) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
  }
  return is == 1;
}

// The NumPy type a column's to_numpy() must give for its cells to be read
// from memory: its own for a dtype read from memory, object for pandas'
// string dtypes (the default for text from pandas 3 on), whose to_numpy() and
// the frame's `values` hold the same cells; nothing for any other dtype.
Result<std::optional<int>> readable_type_of(PyObject* dtype, PyObject* string_dtype_class) {
  if (PyArray_DescrCheck(dtype)) {
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype);
    if (memory_dtype(descr).kind == CellKind::ItemAccess) return std::nullopt;
    return descr->type_num;
  }
  Result<bool> is_string = is_instance(dtype, string_dtype_class);
  if (!is_string) return failure(std::move(is_string.error()));
  if (*is_string) return NPY_OBJECT;
  return std::nullopt;
}

// pandas' classes of the dtypes that keep text outside NumPy: StringDtype,
// CategoricalDtype and, where pandas has it, ArrowDtype (any may be missing).
struct TextDtypeClasses {
  PyRef string;
  PyRef arrow;
  PyRef categorical;
};

// Whether a column of dtype `dtype` keeps its data in Arrow: an ArrowDtype, or
// a StringDtype of pyarrow storage.
Result<bool> held_by_arrow(PyObject* dtype, const TextDtypeClasses& classes) {
  Result<bool> arrow = is_instance(dtype, classes.arrow.get());
  if (!arrow || *arrow) return arrow;
  Result<bool> string = is_instance(dtype, classes.string.get());
  if (!string || !*string) return string;
  Result<PyRef> storage = attribute_or_nothing(dtype, "storage");
  if (!storage) return failure(std::move(storage.error()));
  if (!*storage || !PyUnicode_Check(storage->get())) return false;
  return PyUnicode_CompareWithASCIIString(storage->get(), "pyarrow") == 0 ||
         PyUnicode_CompareWithASCIIString(storage->get(), "pyarrow_numpy") == 0;
}

// Column c of a DataFrame by position: its Arrow text arrays, or the NumPy
// array of its cells when they are read from memory; nothing otherwise.
Result<std::optional<FrameColumn>> frame_column(PyObject* iloc, PyObject* all_rows, std::uint64_t c,
                                                std::uint64_t rows, const TextDtypeClasses& classes) {
  constexpr std::nullopt_t kByValues = std::nullopt;
  PyRef position = require(PyLong_FromUnsignedLongLong(c));
  PyRef key = require(PyTuple_Pack(2, all_rows, position.get()));
  PyRef series = PyRef::steal(PyObject_GetItem(iloc, key.get()));
  if (!series) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
    return kByValues;
  }
  Result<PyRef> dtype = attribute_or_nothing(series.get(), "dtype");
  if (!dtype) return failure(std::move(dtype.error()));
  if (!*dtype) return kByValues;
  Result<bool> arrow = held_by_arrow(dtype->get(), classes);
  if (!arrow) return failure(std::move(arrow.error()));
  if (*arrow) {
    Result<std::optional<ArrowTextColumn>> texts = ArrowTextColumn::of(series.get(), dtype->get(), rows, c);
    if (!texts) return failure(std::move(texts.error()));
    if (*texts) return FrameColumn{PyRef(), std::move(*texts), std::nullopt};
  }
  Result<bool> categorical = is_instance(dtype->get(), classes.categorical.get());
  if (!categorical) return failure(std::move(categorical.error()));
  if (*categorical) {
    Result<std::optional<CategoricalTextColumn>> column = CategoricalTextColumn::of(series.get(), rows);
    if (!column) return failure(std::move(column.error()));
    if (*column) return FrameColumn{PyRef(), std::nullopt, std::move(*column)};
  }
  Result<std::optional<int>> type = readable_type_of(dtype->get(), classes.string.get());
  if (!type) return failure(std::move(type.error()));
  if (!*type) return kByValues;
  PyRef array = PyRef::steal(PyObject_CallMethod(series.get(), "to_numpy", nullptr));
  if (!array) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
    return kByValues;
  }
  if (!PyArray_CheckExact(array.get()) || PyArray_DESCR(as_array(array.get()))->type_num != **type ||
      !column_memory(as_array(array.get()), rows, std::nullopt)) {
    return kByValues;
  }
  return FrameColumn{std::move(array), std::nullopt, std::nullopt};
}

// Whether every column of the frame has NumPy's float64 dtype in native byte
// order (a table of codes, most often): its `values` then hold the same cells
// as its columns, in one array read at once instead of column by column.
Result<bool> every_column_float64(PyObject* frame) {
  Result<PyRef> dtypes = attribute_or_nothing(frame, "dtypes");
  if (!dtypes) return failure(std::move(dtypes.error()));
  if (!*dtypes) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(dtypes->get()));
  if (!iterator) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
    return false;
  }
  while (PyRef dtype = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!PyArray_DescrCheck(dtype.get())) return false;
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype.get());
    if (descr->type_num != NPY_DOUBLE || PyDataType_ISBYTESWAPPED(descr)) return false;
  }
  if (PyErr_Occurred()) {
    if (auto ignored = ignore_pending_error(); !ignored) return failure(std::move(ignored.error()));
    return false;
  }
  return true;
}

// The columns of a pandas.DataFrame (the class itself), by position, when
// every one of them is read from memory or from Arrow and not all of them are
// float64; nothing otherwise.
Result<std::optional<std::vector<FrameColumn>>> dataframe_columns(PyObject* frame, std::uint64_t rows,
                                                                  std::uint64_t cols) {
  constexpr std::nullopt_t kByValues = std::nullopt;
  Result<PyRef> pandas = loaded_module("pandas");
  if (!pandas) return failure(std::move(pandas.error()));
  if (!*pandas) return kByValues;
  Result<PyRef> frame_class = attribute_or_nothing(pandas->get(), "DataFrame");
  if (!frame_class) return failure(std::move(frame_class.error()));
  if (!*frame_class || reinterpret_cast<PyObject*>(Py_TYPE(frame)) != frame_class->get()) return kByValues;
  Result<bool> numbers_only = every_column_float64(frame);
  if (!numbers_only) return failure(std::move(numbers_only.error()));
  if (*numbers_only) return kByValues;
  Result<PyRef> string_dtype_class = attribute_or_nothing(pandas->get(), "StringDtype");
  if (!string_dtype_class) return failure(std::move(string_dtype_class.error()));
  Result<PyRef> arrow_dtype_class = attribute_or_nothing(pandas->get(), "ArrowDtype");
  if (!arrow_dtype_class) return failure(std::move(arrow_dtype_class.error()));
  Result<PyRef> categorical_dtype_class = attribute_or_nothing(pandas->get(), "CategoricalDtype");
  if (!categorical_dtype_class) return failure(std::move(categorical_dtype_class.error()));
  const TextDtypeClasses classes{std::move(*string_dtype_class), std::move(*arrow_dtype_class),
                                 std::move(*categorical_dtype_class)};
  Result<PyRef> iloc = attribute_or_nothing(frame, "iloc");
  if (!iloc) return failure(std::move(iloc.error()));
  if (!*iloc) return kByValues;
  PyRef all_rows = require(PySlice_New(nullptr, nullptr, nullptr));
  std::vector<FrameColumn> columns;
  columns.reserve(cols);
  for (std::uint64_t c = 0; c < cols; ++c) {
    Result<std::optional<FrameColumn>> column = frame_column(iloc->get(), all_rows.get(), c, rows, classes);
    if (!column) return failure(std::move(column.error()));
    if (!*column) return kByValues;
    columns.push_back(std::move(**column));
  }
  return columns;
}

}  // namespace

Result<CellSource> CellSource::of_matrix(PyRef source, std::uint64_t rows, std::uint64_t cols, bool fresh) {
  Result<bool> readable = readable_from_memory(source.get());
  if (!readable) return failure(std::move(readable.error()));
  const bool in_memory = *readable && PyArray_NDIM(as_array(source.get())) == 2 &&
                         static_cast<std::uint64_t>(PyArray_DIM(as_array(source.get()), 0)) == rows &&
                         static_cast<std::uint64_t>(PyArray_DIM(as_array(source.get()), 1)) == cols;
  CellSource cells(in_memory ? Way::ArrayMemory : Way::ItemAccess, std::move(source), {}, rows, cols);
  cells.fresh_ = fresh;
  return cells;
}

Result<CellSource> CellSource::of_array(PyObject* array, std::uint64_t rows, std::uint64_t cols) {
  return of_matrix(PyRef::borrow(array), rows, cols, false);
}

Result<CellSource> CellSource::of_dataframe(PyObject* frame, std::uint64_t rows, std::uint64_t cols) {
  Result<std::optional<std::vector<FrameColumn>>> columns = dataframe_columns(frame, rows, cols);
  if (!columns) return failure(std::move(columns.error()));
  if (*columns) return CellSource(Way::ColumnArrays, PyRef(), std::move(**columns), rows, cols);
  PyRef values = PyRef::steal(PyObject_GetAttrString(frame, "values"));
  if (!values) {
    if (auto stop = take_interrupt()) return failure(std::move(*stop));
    fail_expectation();
  }
  return of_matrix(std::move(values), rows, cols, true);
}

std::optional<std::vector<NumberColumn>> CellSource::number_columns() const {
  std::vector<NumberColumn> columns;
  columns.reserve(cols_);
  for (std::uint64_t c = 0; c < cols_; ++c) {
    std::optional<NumberColumn> column = number_column(c);
    if (!column) return std::nullopt;
    columns.push_back(*column);
  }
  return columns;
}

std::optional<CellSource::ColumnArray> CellSource::column_array(std::uint64_t column) const noexcept {
  switch (way_) {
    case Way::ItemAccess: return std::nullopt;
    case Way::ArrayMemory: return ColumnArray{source_.get(), column};
    case Way::ColumnArrays:
      if (column >= columns_.size() || !columns_[column].in_array()) return std::nullopt;
      return ColumnArray{columns_[column].array.get(), std::nullopt};
  }
  return std::nullopt;
}

std::optional<NumberColumn> CellSource::number_column(std::uint64_t column) const {
  const std::optional<ColumnArray> held = column_array(column);
  if (!held) return std::nullopt;
  const std::optional<ColumnMemory> memory = column_memory(as_array(held->array), rows_, held->column);
  if (!memory || memory->dtype.kind != CellKind::Number) return std::nullopt;
  return memory->numbers();
}

std::optional<Float64Table> CellSource::fresh_float64_values() && {
  if (!fresh_ || way_ != Way::ArrayMemory || Py_REFCNT(source_.get()) != 1 || !PyArray_CheckExact(source_.get())) {
    return std::nullopt;
  }
  return adopt_float64(source_, rows_, cols_);
}

std::optional<CellSource::ObjectStrs> CellSource::object_strs(std::uint64_t column) const noexcept {
  const std::optional<ColumnArray> held = column_array(column);
  if (!held) return std::nullopt;
  const std::optional<ColumnMemory> memory = column_memory(as_array(held->array), rows_, held->column);
  if (!memory || memory->dtype.kind != CellKind::Object) return std::nullopt;
  return ObjectStrs(memory->data, memory->stride, rows_);
}

PyObject* CellSource::ObjectStrs::cell(std::uint64_t row) const noexcept {
  if (row >= rows_) return nullptr;
  PyObject* cell = nullptr;
  std::memcpy(&cell, data_ + static_cast<std::ptrdiff_t>(row) * stride_, sizeof cell);
  return cell;
}

void CellSource::ObjectStrs::prefetch(std::uint64_t row) const noexcept {
  if (PyObject* object = cell(row)) __builtin_prefetch(object);
}


std::uint64_t CellSource::ObjectStrs::read_apart(ColumnReader& reader,
                                                 std::chrono::steady_clock::time_point until) const {
  // On the heap: too large for a worker's stack.
  const std::unique_ptr<RecentStrsApart> recent_strs = std::make_unique<RecentStrsApart>();
  RecentStrsApart& recent = *recent_strs;
  for (std::uint64_t r = 0; r < rows_; ++r) {
    if (signal_check_due(r) && std::chrono::steady_clock::now() > until) [[unlikely]] return r;
    PyObject* object = cell(r);
    if (object == nullptr) object = Py_None;  // a cell not yet filled, which NumPy shows as None
    if (reader.finds_entries()) [[likely]] {
      if (const std::optional<std::uint32_t> entry = recent.entry_of(object)) {
        reader.add_found_entry(*entry);
        continue;
      }
    }
    if (!reader.add_cell_apart(object)) return r;
    if (reader.finds_entries() && PyUnicode_CheckExact(object)) recent.remember(object, reader.last_entry());
  }
  return rows_;
}

Result<void> CellSource::read_column_from(std::uint64_t column, std::uint64_t first_row, ColumnReader& reader) {
  const std::optional<ColumnArray> held = column_array(column);
  expect(held.has_value(), "CellSource::read_column_from: a column that is not read from an array");
  return read_object_cells(as_array(held->array), rows_, held->column, reader, first_row);
}

PyObject* CellSource::ObjectStrs::str_at(std::uint64_t row, std::string_view text, std::string& scratch) const {
  PyObject* str = cell(row);
  if (str == nullptr || !PyUnicode_CheckExact(str)) return nullptr;
  // (A str with lone surrogates was read with replacement characters: never equal.)
  const std::optional<std::string_view> utf8 = utf8_apart(str, scratch);
  return utf8 && *utf8 == text ? str : nullptr;
}

bool CellSource::reads_on_worker(std::uint64_t column) const noexcept {
  if (way_ != Way::ColumnArrays || column >= columns_.size()) return false;
  const FrameColumn& frame_column = columns_[column];
  return (frame_column.texts && frame_column.texts->reads_without_python()) ||
         (frame_column.categorical && frame_column.categorical->reads_in_one_pass());
}

bool CellSource::reads_without_python() const noexcept {
  if (way_ != Way::ColumnArrays) return false;
  for (std::uint64_t c = 0; c < cols_; ++c) {
    const std::optional<CategoricalTextColumn>& categorical = columns_[c].categorical;
    if (!reads_on_worker(c) && !number_column(c) && !(categorical && categorical->reads_without_python())) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> CellSource::read_column_on_worker(std::uint64_t column, ColumnReader& reader) {
  expect(reads_on_worker(column), "CellSource::read_column_on_worker: a column that runs Python code");
  FrameColumn& frame_column = columns_[column];
  if (frame_column.texts) return frame_column.texts->read_on_worker(reader);
  frame_column.categorical->read_in_one_pass(reader);
  return std::nullopt;
}

Result<void> CellSource::read_column(std::uint64_t column, ColumnReader& reader) {
  expect(column < cols_, "CellSource::read_column: column outside the table");
  switch (way_) {
    case Way::ItemAccess:
      return read_by_item_access(source_.get(), rows_, column, reader);
    case Way::ArrayMemory:
      return read_array_cells(as_array(source_.get()), rows_, column, reader);
    case Way::ColumnArrays:
      if (const std::optional<ArrowTextColumn>& texts = columns_[column].texts) return texts->read(reader);
      if (std::optional<CategoricalTextColumn>& categorical = columns_[column].categorical) {
        return categorical->read(reader);
      }
      return read_array_cells(as_array(columns_[column].array.get()), rows_, std::nullopt, reader);
  }
  std::unreachable();
}

}  // namespace kodara::py
