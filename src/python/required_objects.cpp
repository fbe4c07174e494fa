// The basic objects kodara cannot do without.
#include "python/required_objects.hpp"

#include "lib/fault.hpp"

namespace kodara::py {

PyRef require(PyObject* created, std::source_location where) {
  if (created != nullptr) [[likely]] return PyRef::steal(created);
  PyErr_FormatUnraisable("kodara could not create a Python object");
  throw Fault("could not create a Python object", where);
}

}  // namespace kodara::py
