// UTF-8 text of Python str objects, and texts that show Python objects in faults.
//
// A leaf: failures here are faults whose text shows the Python error, and no
// Python code of a user runs in any of these functions except describe_exception.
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

// "TypeName: str(exception)", for fault texts that show a Python error. Never
// fails: what cannot be shown is left out. (str() of the exception may run its
// code; an error there is dropped, as the call ends in a fault anyway.)
std::string describe_exception(PyObject* exception);

}  // namespace kodara::py
