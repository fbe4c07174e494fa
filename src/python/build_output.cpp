// Building the result of encode and decode.
#include "python/build_output.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

#include "lib/decode_cell.hpp"
#include "lib/fault.hpp"
#include "lib/fault_texts.hpp"
#include "lib/large_pages.hpp"
#include "lib/place_by_code.hpp"
#include "python/array_column.hpp"
#include "python/numpy_api.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = require(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(texts[i]).release());
  }
  return list;
}

// The decode map of a listed column; a column the maps do not know is a fault,
// raised before any of its rows is read.
const CodeTextMap& decode_map_of(const EncodingInfo& info, ColumnIndex column) {
  auto entry = info.decode_maps.find(column);
  if (entry == info.decode_maps.end()) throw Fault(std::string(fault_text::kNoDecodeMap));
  return entry->second;
}

// A listed column that the table has no room for, met when its first row is decoded.
void check_column_in_grid(const Grid& grid, ColumnIndex column) {
  if (grid.rows() != 0 && column >= grid.cols()) throw Fault(std::string(fault_text::kColumnOutsideTable));
}

// Stores a new reference into a cell of an object array that no one else has
// seen yet, dropping what the cell held.
void put_object(PyObject** cell, PyObject* value) noexcept {
  PyObject* previous = *cell;
  *cell = value;
  Py_XDECREF(previous);
}

// Adds `count` references to `object` at once. Far from overflowing CPython's
// count, that is one store; near it, the references are added one by one, so
// that the count saturates as CPython's own increments make it.
void add_references(PyObject* object, std::uint64_t count) noexcept {
  constexpr std::uint64_t kFarFromOverflow = std::uint64_t{1} << 30;
  const auto now = static_cast<std::uint64_t>(Py_REFCNT(object));
  if (now < kFarFromOverflow && count < kFarFromOverflow - now) {
    Py_SET_REFCNT(object, static_cast<Py_ssize_t>(now + count));  // does nothing to an immortal object
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) Py_INCREF(object);
}

// Where the cells of a decoded column lie: the array's column as it is laid
// out now (see array_column). The array is our own and new, yet must still
// have the shape it was made with wherever it is addressed.
struct ObjectCells {
  PyArrayObject* array;
  std::optional<std::uint64_t> column;
  npy_intp rows;

  ArrayColumn now() const {
    const std::optional<ArrayColumn> cells = array_column(array, static_cast<std::uint64_t>(rows), column);
    expect(cells.has_value(), "decode: the object array being filled changed its shape");
    return *cells;
  }
  PyObject** at(std::uint64_t row) const { return reinterpret_cast<PyObject**>(now().at(row)); }
  std::ptrdiff_t stride() const {
    return static_cast<std::ptrdiff_t>(now().stride / static_cast<npy_intp>(sizeof(PyObject*)));
  }
};

// Writes the decoded cells of one text column: each cell's text as the str
// the encoder keeps for its code, or `none` (which gains the references it
// needs). The strs are found, or made, first (making one may run Python
// code); then each gains its references at once and the pool writes the
// cells, with no Python code in between. The cells hold None before, which
// is immortal and needs no dropping.
void place_column_texts(const Grid& grid, ColumnIndex column, const CodeTextMap& map, ColumnTextObjects& objects,
                        const ObjectCells& cells, PyObject* none) {
  const std::size_t codes = objects.size();
  const large_vector<std::uint32_t> row_codes = codes_of_rows(grid, column, codes);
  const large_vector<std::uint64_t> uses = uses_per_code(row_codes, codes);
  std::vector<void*> by_code(codes, nullptr);
  for (Code code = 0; code < codes; ++code) {
    if (uses[code] == 0) continue;
    by_code[code] = objects.get(code, [&]() -> std::string_view {
      const std::optional<std::string_view> text = map.find(code);
      expect(text.has_value(), "decode: a code of the column has no text");
      return *text;
    });
  }
  if (grid.rows() == 0) return;
  PyObject** first = cells.at(0);
  std::uint64_t placed = 0;
  for (Code code = 0; code < codes; ++code) {
    if (uses[code] == 0) continue;
    add_references(static_cast<PyObject*>(by_code[code]), uses[code]);
    placed += uses[code];
  }
  add_references(none, grid.rows() - placed);
  place_by_code(reinterpret_cast<void**>(first), cells.stride(), row_codes, by_code, none);
}

// The texts of one column's cells where the encoder keeps no strs for its
// map (a restored map whose codes are not 0 .. k-1): each made into a str
// once and shared by all cells of its code, looked up cell by cell.
class ColumnTexts {
 public:
  explicit ColumnTexts(const CodeTextMap& map) : map_(map) {}

  // A new reference to the cell's text, or null when it has none.
  PyObject* text_of(double value) {
    const std::optional<std::string_view> text = decode_cell(value, map_);
    if (!text) return nullptr;
    auto [entry, inserted] = made_.try_emplace(saturating_code(value));
    if (inserted) entry->second = new_str(*text);
    return Py_NewRef(entry->second.get());
  }

 private:
  const CodeTextMap& map_;
  boost::unordered_flat_map<Code, PyRef> made_;
};

// Writes the decoded cells of one text column, as place_column_texts does,
// for any map; each previous cell is dropped.
void decode_column_into(const Grid& grid, ColumnIndex column, const CodeTextMap& map, const TextObjects& objects,
                        const ObjectCells& cells, PyObject* none) {
  if (ColumnTextObjects* kept = objects.column(column); kept != nullptr && kept->size() == map.size()) {
    place_column_texts(grid, column, map, *kept, cells, none);
    return;
  }
  ColumnTexts texts(map);
  for (std::uint64_t r = 0; r < grid.rows(); ++r) {
    PyObject* text = texts.text_of(grid.at(r, column));
    put_object(cells.at(r), text != nullptr ? text : Py_NewRef(none));
  }
}

Result<PyRef> dataframe_of(PyObject* values, const std::vector<std::string>& column_names) {
  PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return failure(Error::fetch());
  PyRef keywords = require(PyDict_New());
  PyRef labels = str_list(column_names);
  // The values are a new array of kodara's own; pandas 3 would otherwise copy them whole.
  if (PyDict_SetItemString(keywords.get(), "columns", labels.get()) < 0 ||
      PyDict_SetItemString(keywords.get(), "copy", Py_False) < 0) {
    fail_expectation();
  }
  PyRef frame_class = PyRef::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame_class) return failure(Error::fetch());
  PyRef arguments = require(PyTuple_Pack(1, values));
  PyRef frame = PyRef::steal(PyObject_Call(frame_class.get(), arguments.get(), keywords.get()));
  if (!frame) return failure(Error::fetch());
  return frame;
}

// A new object array of one text column: a str per cell with a text, None otherwise.
PyRef decoded_column(const Grid& grid, ColumnIndex column, const CodeTextMap& map, const TextObjects& objects) {
  npy_intp dims[1] = {static_cast<npy_intp>(grid.rows())};
  PyRef values = require_array(PyArray_SimpleNew(1, dims, NPY_OBJECT));
  check_column_in_grid(grid, column);
  decode_column_into(grid, column, map, objects, ObjectCells{as_array(values.get()), std::nullopt, dims[0]},
                     Py_None);
  return values;
}

// A Series of dtype object over the values, on the default index: given as a
// bare object array, pandas 3 would infer its string dtype and turn None into NaN.
class ObjectSeriesMaker {
 public:
  static Result<ObjectSeriesMaker> make(PyObject* pandas) {
    PyRef series_class = PyRef::steal(PyObject_GetAttrString(pandas, "Series"));
    if (!series_class) return failure(Error::fetch());
    PyRef keywords = require(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "dtype", reinterpret_cast<PyObject*>(&PyBaseObject_Type)) < 0 ||
        PyDict_SetItemString(keywords.get(), "copy", Py_False) < 0) {
      fail_expectation();
    }
    return ObjectSeriesMaker(std::move(series_class), std::move(keywords));
  }

  Result<PyRef> series_of(PyObject* values) const {
    PyRef arguments = require(PyTuple_Pack(1, values));
    PyRef series = PyRef::steal(PyObject_Call(series_class_.get(), arguments.get(), keywords_.get()));
    if (!series) return failure(Error::fetch());
    return series;
  }

 private:
  ObjectSeriesMaker(PyRef series_class, PyRef keywords)
      : series_class_(std::move(series_class)), keywords_(std::move(keywords)) {}

  PyRef series_class_;
  PyRef keywords_;
};

// The decoded DataFrame, made in one step from its columns by position: the
// text columns as object Series of their strs, the others as float64 views of
// the table's array. The labels come last, so that a label shared by several
// columns does no harm.
Result<PyRef> decoded_dataframe(const Float64Table& numbers, const std::vector<std::string>& column_names,
                                const EncodingInfo& info, const TextObjects& objects) {
  const Grid& grid = numbers.grid;
  PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return failure(Error::fetch());
  Result<ObjectSeriesMaker> series_maker = ObjectSeriesMaker::make(pandas.get());
  KODARA_PASS_ON(series_maker);
  std::vector<PyRef> columns(grid.cols());
  for (ColumnIndex column : info.string_columns) {
    KODARA_PASS_ON(check_signals());
    const CodeTextMap& map = decode_map_of(info, column);
    PyRef values = decoded_column(grid, column, map, objects);
    if (column >= column_names.size()) {
      throw Fault(fault_text::column_without_label(column_names.size(), column));
    }
    Result<PyRef> series = series_maker->series_of(values.get());
    KODARA_PASS_ON(series);
    columns[column] = std::move(*series);
  }
  PyRef by_position = require(PyDict_New());
  PyRef all_rows = require(PySlice_New(nullptr, nullptr, nullptr));
  for (std::uint64_t c = 0; c < grid.cols(); ++c) {
    PyRef position = require(PyLong_FromUnsignedLongLong(c));
    if (!columns[c]) {
      PyRef key = require(PyTuple_Pack(2, all_rows.get(), position.get()));
      columns[c] = PyRef::steal(PyObject_GetItem(numbers.array.get(), key.get()));
      if (!columns[c]) fail_expectation();
    }
    if (PyDict_SetItem(by_position.get(), position.get(), columns[c].get()) < 0) fail_expectation();
  }
  PyRef frame_class = PyRef::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame_class) return failure(Error::fetch());
  PyRef keywords = require(PyDict_New());
  if (PyDict_SetItemString(keywords.get(), "copy", Py_False) < 0) fail_expectation();
  PyRef arguments = require(PyTuple_Pack(1, by_position.get()));
  PyRef frame = PyRef::steal(PyObject_Call(frame_class.get(), arguments.get(), keywords.get()));
  if (!frame) return failure(Error::fetch());
  PyRef labels = str_list(column_names);
  if (PyObject_SetAttrString(frame.get(), "columns", labels.get()) < 0) return failure(Error::fetch());
  return frame;
}

// The decode maps of the listed columns, checked in the order decoding meets
// them: a column without a map, then (when there are rows) a column outside the grid.
std::vector<const CodeTextMap*> checked_decode_maps(const Grid& grid, const EncodingInfo& info) {
  std::vector<const CodeTextMap*> maps(grid.cols(), nullptr);
  for (ColumnIndex column : info.string_columns) {
    const CodeTextMap& map = decode_map_of(info, column);
    check_column_in_grid(grid, column);
    if (grid.rows() != 0) maps[column] = &map;
  }
  return maps;
}

// The object array of a decoded array input, made here and filled in place,
// in the grid's memory order: str or "NaN" in the listed text columns, Python
// floats elsewhere. The same cells as converting the float64 array to objects
// and then setting each text, without making floats only to replace them.
Result<PyRef> decoded_array(const Grid& grid, const EncodingInfo& info, const TextObjects& texts) {
  const std::vector<const CodeTextMap*> maps = checked_decode_maps(grid, info);
  ensure_numpy_api();
  npy_intp dims[2] = {static_cast<npy_intp>(grid.rows()), static_cast<npy_intp>(grid.cols())};
  const bool column_major = grid.order() == Grid::Order::ColumnMajor;
  PyRef objects = require_array(PyArray_New(&PyArray_Type, 2, dims, NPY_OBJECT, nullptr, nullptr, 0,
                                            column_major ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr));
  PyArrayObject* array = as_array(objects.get());
  PyRef no_text = require(PyUnicode_FromString("NaN"));
  for (std::uint64_t c = 0; c < grid.cols(); ++c) {
    KODARA_PASS_ON(check_signals());
    // A signal handler is Python code, which can reach any object through the
    // garbage collector; the cells are addressed anew below, within this shape.
    expect(PyArray_DIM(array, 0) == dims[0] && PyArray_DIM(array, 1) == dims[1],
           "decode: the object array being filled changed its shape");
    if (maps[c] != nullptr) {
      decode_column_into(grid, c, *maps[c], texts, ObjectCells{array, c, dims[0]}, no_text.get());
      continue;
    }
    for (std::uint64_t r = 0; r < grid.rows(); ++r) {
      auto* cell = static_cast<PyObject**>(
          PyArray_GETPTR2(array, static_cast<npy_intp>(r), static_cast<npy_intp>(c)));
      put_object(cell, require(PyFloat_FromDouble(grid.at(r, c))).release());
    }
  }
  return objects;
}

}  // namespace

Result<PyRef> build_encoded_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names) {
  if (!column_names) return std::move(numbers.array);
  return dataframe_of(numbers.array.get(), *column_names);
}

Result<PyRef> build_decoded_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names,
                                   const EncodingInfo& info, const TextObjects& texts) {
  if (!column_names) return decoded_array(numbers.grid, info, texts);
  // Without columns, a frame made from a dict would lose the rows.
  if (numbers.grid.cols() == 0) return dataframe_of(numbers.array.get(), *column_names);
  return decoded_dataframe(numbers, *column_names, info, texts);
}

}  // namespace kodara::py
