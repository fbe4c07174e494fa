// UTF-8 text of Python str objects, and texts that show Python objects in faults.
//
// A leaf: failures here are faults whose text shows the Python error, and no
// Python code of a user runs in any of these functions except describe_exception.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "python/py_ref.hpp"

namespace kodara::py {

// The UTF-8 bytes of a str. Lone surrogates, which UTF-8 cannot carry, come out
// as U+FFFD: each is passed through as its three bytes and every invalid byte
// is then replaced, so one surrogate gives three replacement characters.
std::string utf8_text(PyObject* str);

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
