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
#include "python/numpy_api.hpp"

namespace kodara::py {
namespace {

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

bool is_ascii(std::string_view text) noexcept {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// A new str of UTF-8 text; ASCII, the common case, is copied straight in.
PyRef new_str(std::string_view text) {
  if (is_ascii(text)) {
    PyRef str = require(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }
  return require(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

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

// The texts of one column's cells, each made into a str once and shared by
// all cells of its code. A map built by encode holds exactly the codes
// 0 .. k-1: when the column has at least k rows, every text is made up front in
// one walk over the map, and a cell then only picks its str by code. Other maps
// (a short column, or a restored map with other codes) are looked up cell by cell.
class ColumnTexts {
 public:
  ColumnTexts(const CodeTextMap& map, std::uint64_t rows) : map_(map) {
    Code largest = 0;
    for (const auto& entry : map) largest = std::max(largest, entry.first);
    if (map.empty() || largest >= map.size() || map.size() > rows) return;
    by_code_.resize(map.size());
    for (const auto& [code, text] : map) by_code_[code] = new_str(text);
  }

  // A new reference to the cell's text, or null when it has none.
  PyObject* text_of(double value) {
    if (by_code_.empty()) {
      const std::string* text = decode_cell(value, map_);
      return text != nullptr ? new_str(*text).release() : nullptr;
    }
    if (std::isnan(value)) return nullptr;
    const Code code = saturating_code(value);
    return code < by_code_.size() ? Py_NewRef(by_code_[code].get()) : nullptr;
  }

 private:
  const CodeTextMap& map_;
  large_vector<PyRef> by_code_;
};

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
PyRef decoded_column(const Grid& grid, ColumnIndex column, const CodeTextMap& map) {
  npy_intp dims[1] = {static_cast<npy_intp>(grid.rows())};
  PyRef values = require_array(PyArray_SimpleNew(1, dims, NPY_OBJECT));
  check_column_in_grid(grid, column);
  ColumnTexts texts(map, grid.rows());
  auto* cells = static_cast<PyObject**>(PyArray_DATA(as_array(values.get())));
  for (std::uint64_t r = 0; r < grid.rows(); ++r) {
    PyObject* text = texts.text_of(grid.at(r, column));
    put_object(&cells[r], text != nullptr ? text : Py_NewRef(Py_None));
  }
  return values;
}

// A Series of dtype object over the values, on the frame's index: set as a
// bare object array, pandas 3 would infer its string dtype and turn None into NaN.
class ObjectSeriesMaker {
 public:
  static Result<ObjectSeriesMaker> for_frame(PyObject* frame) {
    PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
    if (!pandas) return failure(Error::fetch());
    PyRef series_class = PyRef::steal(PyObject_GetAttrString(pandas.get(), "Series"));
    if (!series_class) return failure(Error::fetch());
    PyRef index = PyRef::steal(PyObject_GetAttrString(frame, "index"));
    if (!index) return failure(Error::fetch());
    PyRef keywords = require(PyDict_New());
    if (PyDict_SetItemString(keywords.get(), "index", index.get()) < 0 ||
        PyDict_SetItemString(keywords.get(), "dtype", reinterpret_cast<PyObject*>(&PyBaseObject_Type)) < 0 ||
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

// Each decoded column is set by its position, so that a label shared by
// several columns changes only the one column it should.
Result<void> decode_into_dataframe(PyObject* frame, const Grid& grid,
                                   const std::vector<std::string>& column_names, const EncodingInfo& info) {
  PyRef set_by_position = require(PyUnicode_FromString("isetitem"));
  Result<ObjectSeriesMaker> series_maker = ObjectSeriesMaker::for_frame(frame);
  if (!series_maker) return failure(std::move(series_maker.error()));
  for (ColumnIndex column : info.string_columns) {
    if (auto checked = check_signals(); !checked) return checked;
    const CodeTextMap& map = decode_map_of(info, column);
    PyRef values = decoded_column(grid, column, map);
    if (column >= column_names.size()) {
      throw Fault(fault_text::column_without_label(column_names.size(), column));
    }
    Result<PyRef> series = series_maker->series_of(values.get());
    if (!series) return failure(std::move(series.error()));
    PyRef position = require(PyLong_FromUnsignedLongLong(column));
    PyObject* arguments[] = {frame, position.get(), series->get()};
    PyRef done = PyRef::steal(PyObject_VectorcallMethod(
        set_by_position.get(), arguments, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) return failure(Error::fetch());
  }
  return {};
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
Result<PyRef> decoded_array(const Grid& grid, const EncodingInfo& info) {
  const std::vector<const CodeTextMap*> maps = checked_decode_maps(grid, info);
  ensure_numpy_api();
  npy_intp dims[2] = {static_cast<npy_intp>(grid.rows()), static_cast<npy_intp>(grid.cols())};
  const bool column_major = grid.order() == Grid::Order::ColumnMajor;
  PyRef objects = require_array(PyArray_New(&PyArray_Type, 2, dims, NPY_OBJECT, nullptr, nullptr, 0,
                                            column_major ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr));
  PyArrayObject* array = as_array(objects.get());
  PyRef no_text = require(PyUnicode_FromString("NaN"));
  for (std::uint64_t c = 0; c < grid.cols(); ++c) {
    if (auto checked = check_signals(); !checked) return failure(std::move(checked.error()));
    // A signal handler is Python code, which can reach any object through the
    // garbage collector; the cells are addressed anew below, within this shape.
    expect(PyArray_DIM(array, 0) == dims[0] && PyArray_DIM(array, 1) == dims[1],
           "decode: the object array being filled changed its shape");
    std::optional<ColumnTexts> texts;
    if (maps[c] != nullptr) texts.emplace(*maps[c], grid.rows());
    for (std::uint64_t r = 0; r < grid.rows(); ++r) {
      auto* cell = static_cast<PyObject**>(
          PyArray_GETPTR2(array, static_cast<npy_intp>(r), static_cast<npy_intp>(c)));
      const double value = grid.at(r, c);
      PyObject* object = nullptr;
      if (!texts) {
        object = require(PyFloat_FromDouble(value)).release();
      } else if (PyObject* text = texts->text_of(value)) {
        object = text;
      } else {
        object = Py_NewRef(no_text.get());
      }
      put_object(cell, object);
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
                                   const EncodingInfo& info) {
  if (!column_names) return decoded_array(numbers.grid, info);
  Result<PyRef> frame = dataframe_of(numbers.array.get(), *column_names);
  if (!frame) return frame;
  auto decoded = decode_into_dataframe(frame->get(), numbers.grid, *column_names, info);
  if (!decoded) return failure(std::move(decoded.error()));
  return frame;
}

}  // namespace kodara::py
