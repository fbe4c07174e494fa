// UTF-8 text of Python str objects.
#pragma once

#include <Python.h>

#include <string>

namespace kodara::py {

// The UTF-8 bytes of a str. Lone surrogates, which UTF-8 cannot carry, come out
// as U+FFFD: each is passed through as its three bytes and every invalid byte
// is then replaced, so one surrogate gives three replacement characters.
std::string utf8_text(PyObject* str);

// The qualified name of the object's type, as Python shows it.
std::string type_qualname(PyObject* object);

}  // namespace kodara::py
