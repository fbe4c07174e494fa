// Building the result of encode and decode.
#include "python/build_output.hpp"

#include "python/numpy_api.hpp"

namespace kodara::py {
namespace {

PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = require(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyRef text = require(PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()),
                                              "replace"));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return list;
}

Result<PyRef> dataframe_of(PyRef values, const std::vector<std::string>& column_names) {
  PyRef pandas = PyRef::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return failure(Error::fetch());
  PyRef keywords = require(PyDict_New());
  PyRef labels = str_list(column_names);
  if (PyDict_SetItemString(keywords.get(), "columns", labels.get()) < 0) fail_expectation();
  PyRef frame_class = PyRef::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame_class) return failure(Error::fetch());
  PyRef arguments = require(PyTuple_Pack(1, values.get()));
  PyRef frame = PyRef::steal(PyObject_Call(frame_class.get(), arguments.get(), keywords.get()));
  if (!frame) return failure(Error::fetch());
  return frame;
}

}  // namespace

Result<PyRef> build_output(Float64Table numbers, std::optional<std::vector<std::string>> column_names,
                           const EncodingInfo* decoding) {
  if (decoding != nullptr) {
    return failure(Error::make(PyExc_NotImplementedError, "decoding is not available in this build yet"));
  }
  if (column_names) return dataframe_of(std::move(numbers.array), *column_names);
  return std::move(numbers.array);
}

}  // namespace kodara::py
