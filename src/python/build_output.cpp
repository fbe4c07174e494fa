// Building the result of encode and decode.
#include "python/build_output.hpp"

#include <cstring>
#include <string_view>

#include "lib/decode_cell.hpp"
#include "lib/fault.hpp"
#include "python/numpy_api.hpp"

namespace kodara::py {
namespace {

PyRef new_str(std::string_view text) {
  return require(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = require(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_str(texts[i]).release());
  }
  return list;
}

PyRef call_method(PyObject* object, const char* name, PyObject* argument) {
  PyRef method = require(PyUnicode_FromString(name));
  return PyRef::steal(PyObject_CallMethodOneArg(object, method.get(), argument));
}

// The decode map of a listed column; a column the maps do not know is a fault,
// raised before any of its rows is read.
const CodeTextMap& decode_map_of(const EncodingInfo& info, ColumnIndex column) {
  auto entry = info.decode_maps.find(column);
  if (entry == info.decode_maps.end()) throw Fault("no entry found for key");
  return entry->second;
}

void check_column_in_grid(const Grid& grid, ColumnIndex column) {
  if (column >= grid.cols()) throw Fault("ndarray: index out of bounds");
}

Result<PyRef> dataframe_of(PyObject* values, const std::vector<std::string>& column_names) {
  PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return failure(Error::fetch());
  PyRef keywords = require(PyDict_New());
  PyRef labels = str_list(column_names);
  if (PyDict_SetItemString(keywords.get(), "columns", labels.get()) < 0) fail_expectation();
  PyRef frame_class = PyRef::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame_class) return failure(Error::fetch());
  PyRef arguments = require(PyTuple_Pack(1, values));
  PyRef frame = PyRef::steal(PyObject_Call(frame_class.get(), arguments.get(), keywords.get()));
  if (!frame) return failure(Error::fetch());
  return frame;
}

// One text column's values for a DataFrame: a str per cell with a text, None otherwise.
PyRef decode_column(const Grid& grid, ColumnIndex column, const CodeTextMap& map) {
  PyRef values = require(PyList_New(static_cast<Py_ssize_t>(grid.rows())));
  for (std::uint64_t r = 0; r < grid.rows(); ++r) {
    check_column_in_grid(grid, column);
    const std::string* text = decode_cell(grid.at(r, column), map);
    PyObject* value = text != nullptr ? new_str(*text).release() : Py_NewRef(Py_None);
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(r), value);
  }
  return values;
}

Result<void> decode_into_dataframe(PyObject* frame, const Grid& grid,
                                   const std::vector<std::string>& column_names, const EncodingInfo& info) {
  for (ColumnIndex column : info.string_columns) {
    const CodeTextMap& map = decode_map_of(info, column);
    PyRef values = decode_column(grid, column, map);
    if (column >= column_names.size()) {
      throw Fault("index out of bounds: the len is " + std::to_string(column_names.size()) +
                  " but the index is " + std::to_string(column));
    }
    PyRef name = new_str(column_names[column]);
    PyRef series = PyRef::steal(PyObject_GetItem(frame, name.get()));
    if (!series) return failure(Error::fetch());
    PyRef object_dtype = require(PyUnicode_FromString("object"));
    PyRef as_objects = call_method(series.get(), "astype", object_dtype.get());
    if (!as_objects) return failure(Error::fetch());
    PyRef set_item = require(PyUnicode_FromString("__setitem__"));
    PyObject* set_arguments[] = {frame, name.get(), as_objects.get()};
    PyRef done = PyRef::steal(PyObject_VectorcallMethod(
        set_item.get(), set_arguments, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) return failure(Error::fetch());
    PyRef loc = PyRef::steal(PyObject_GetAttrString(frame, "loc"));
    if (!loc) return failure(Error::fetch());
    PyRef all_rows = require(PySlice_New(nullptr, nullptr, nullptr));
    PyRef key = require(PyTuple_Pack(2, all_rows.get(), name.get()));
    if (PyObject_SetItem(loc.get(), key.get(), values.get()) < 0) return failure(Error::fetch());
  }
  return {};
}

// The object array under construction is new and seen by no one else, so its
// cells are set in place: the same result as calling its __setitem__ per cell.
void set_object_cell(PyArrayObject* array, std::uint64_t row, ColumnIndex column, PyRef value) {
  auto* cell = static_cast<PyObject**>(PyArray_GETPTR2(array, static_cast<npy_intp>(row),
                                                         static_cast<npy_intp>(column)));
  PyObject* previous = *cell;
  *cell = value.release();
  Py_XDECREF(previous);
}

Result<PyRef> decoded_array(PyObject* values, const Grid& grid, const EncodingInfo& info) {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return failure(Error::fetch());
  PyRef array_function = PyRef::steal(PyObject_GetAttrString(numpy.get(), "array"));
  if (!array_function) return failure(Error::fetch());
  PyRef copy = PyRef::steal(PyObject_CallOneArg(array_function.get(), values));
  if (!copy) return failure(Error::fetch());
  PyRef object_dtype = require(PyUnicode_FromString("object"));
  PyRef objects = call_method(copy.get(), "astype", object_dtype.get());
  if (!objects) return failure(Error::fetch());
  ensure_numpy_api();
  expect(PyArray_CheckExact(objects.get()) &&
             PyArray_TYPE(reinterpret_cast<PyArrayObject*>(objects.get())) == NPY_OBJECT &&
             PyArray_NDIM(reinterpret_cast<PyArrayObject*>(objects.get())) == 2,
         "astype(\"object\") did not give a 2-D object array");
  auto* array = reinterpret_cast<PyArrayObject*>(objects.get());
  for (ColumnIndex column : info.string_columns) {
    const CodeTextMap& map = decode_map_of(info, column);
    for (std::uint64_t r = 0; r < grid.rows(); ++r) {
      check_column_in_grid(grid, column);
      const std::string* text = decode_cell(grid.at(r, column), map);
      set_object_cell(array, r, column, new_str(text != nullptr ? std::string_view(*text) : "NaN"));
    }
  }
  return objects;
}

}  // namespace

Result<PyRef> build_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names,
                           const EncodingInfo* decoding) {
  if (!column_names) {
    if (decoding == nullptr) return std::move(numbers.array);
    return decoded_array(numbers.array.get(), numbers.grid, *decoding);
  }
  auto frame = dataframe_of(numbers.array.get(), *column_names);
  if (!frame || decoding == nullptr) return frame;
  auto decoded = decode_into_dataframe(frame->get(), numbers.grid, *column_names, *decoding);
  if (!decoded) return failure(std::move(decoded.error()));
  return frame;
}

}  // namespace kodara::py
