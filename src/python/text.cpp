// UTF-8 text of Python str objects.
#include "python/text.hpp"

#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {
namespace {

std::string utf8_text_with_surrogates(PyObject* str) {
  PyRef passed = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!passed) fail_expectation();
  PyRef replaced = PyRef::steal(PyUnicode_DecodeUTF8(
      PyBytes_AS_STRING(passed.get()), PyBytes_GET_SIZE(passed.get()), "replace"));
  if (!replaced) fail_expectation();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(replaced.get(), &size);
  if (data == nullptr) fail_expectation();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data != nullptr) [[likely]] {
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) fail_expectation();
  PyErr_Clear();
  return utf8_text_with_surrogates(str);
}

std::string type_qualname(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) fail_expectation();
  return utf8_text(name.get());
}

}  // namespace kodara::py
