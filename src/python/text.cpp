// UTF-8 text of Python str objects, and texts that show Python objects in faults.
#include "python/text.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "lib/fault.hpp"
#include "lib/fault_texts.hpp"
#include "python/py_ref.hpp"
#include "python/required_objects.hpp"

namespace kodara::py {
namespace {

// Only CPython's own conversions run here, so the pending error is never an
// InternalFault of Python code: it is shown in the fault's text.
[[noreturn]] void fail_conversion(std::source_location where = std::source_location::current()) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  std::string text(fault_text::kExpectedResult);
  text += raised ? describe_exception(raised.get()) : "SystemError: no exception set";
  throw Fault(std::move(text), where);
}

std::string utf8_text_with_surrogates(PyObject* str) {
  PyRef passed = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!passed) fail_conversion();
  PyRef replaced = PyRef::steal(PyUnicode_DecodeUTF8(
      PyBytes_AS_STRING(passed.get()), PyBytes_GET_SIZE(passed.get()), "replace"));
  if (!replaced) fail_conversion();
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(replaced.get(), &size);
  if (data == nullptr) fail_conversion();
  return std::string(data, static_cast<std::size_t>(size));
}

// The UTF-8 of a str, or nothing (the error cleared) when it cannot be had.
std::optional<std::string> utf8_or_nothing(PyObject* str) {
  if (const std::optional<std::string_view> utf8 = plain_utf8(str)) return std::string(*utf8);
  return std::nullopt;
}

}  // namespace

std::string utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data != nullptr) [[likely]] {
    return std::string(data, static_cast<std::size_t>(size));
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) fail_conversion();
  PyErr_Clear();
  return utf8_text_with_surrogates(str);
}

std::string type_qualname(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) fail_conversion();
  return utf8_text(name.get());
}

std::string describe_exception(PyObject* exception) {
  std::string text = "<unknown exception type>";
  if (PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exception)))) {
    if (auto shown = utf8_or_nothing(name.get())) text = std::move(*shown);
  } else {
    PyErr_Clear();
  }
  PyRef value = PyRef::steal(PyObject_Str(exception));
  if (!value) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  std::optional<std::string> shown = utf8_or_nothing(value.get());
  if (!shown) return text + ": <exception str() failed>";
  if (!shown->empty()) text.append(": ").append(*shown);
  return text;
}

namespace {

bool is_ascii(std::string_view text) noexcept {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

// ASCII, the common case, is copied straight in.
PyRef new_str(std::string_view text) {
  if (is_ascii(text)) {
    PyRef str = require(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
    return str;
  }
  return require(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace kodara::py
