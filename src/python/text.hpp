// UTF-8 text of Python str objects, and texts that show Python objects in faults.
//
// A leaf: failures here are faults whose text shows the Python error, and no
// Python code of a user runs in any of these functions except describe_exception.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/utf8.hpp"
#include "python/py_ref.hpp"

namespace kodara::py {

// The UTF-8 bytes of a str. Lone surrogates, which UTF-8 cannot carry, come out
// as U+FFFD: each is passed through as its three bytes and every invalid byte
// is then replaced, so one surrogate gives three replacement characters.
std::string utf8_text(PyObject* str);

// The UTF-8 of a str as CPython has it, or makes it once and keeps it:
// ASCII, the common case, is its own. Nothing (no error pending) for a str
// holding lone surrogates, which UTF-8 cannot carry.
inline std::optional<std::string_view> plain_utf8(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(str, &size);
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

// The UTF-8 of an exact str, made without CPython: ASCII is its own, a str
// that CPython has made its UTF-8 for keeps it (an earlier encode made it),
// and any other str's is made from its code points into `scratch` (CPython's
// is made, and memory allocated for it, only by a thread that holds the
// interpreter). Runs on any thread while the one that holds the interpreter
// runs no Python code. Nothing for a str holding lone surrogates, which
// UTF-8 cannot carry.
inline std::optional<std::string_view> utf8_apart(PyObject* str, std::string& scratch) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) [[likely]] {
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
  }
  if (PyUnicode_IS_COMPACT(str)) {
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(str);
    if (compact->utf8 != nullptr) return std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
  }
  const void* data = PyUnicode_DATA(str);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
  bool whole = false;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND: whole = utf8_of_code_points<Py_UCS1>(data, length, scratch); break;
    case PyUnicode_2BYTE_KIND: whole = utf8_of_code_points<Py_UCS2>(data, length, scratch); break;
    case PyUnicode_4BYTE_KIND: whole = utf8_of_code_points<Py_UCS4>(data, length, scratch); break;
  }
  if (!whole) return std::nullopt;
  return std::string_view(scratch);
}

// A new str of UTF-8 text (bytes that are not UTF-8 become U+FFFD); a str that
// cannot be made is a fault (see require()).
PyRef new_str(std::string_view text);

// The qualified name of the object's type, as Python shows it.
std::string type_qualname(PyObject* object);

// "TypeName: str(exception)", for fault texts that show a Python error. Never
// fails: what cannot be shown is left out. (str() of the exception may run its
// code; an error there is dropped, as the call ends in a fault anyway.)
std::string describe_exception(PyObject* exception);

}  // namespace kodara::py
