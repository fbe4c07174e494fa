// The Encoder type object, created once per process and never released.
#pragma once

#include <Python.h>

#include "python/error.hpp"

namespace kodara {

// Borrowed: the process-wide cell keeps the type alive until the process ends.
py::Result<PyTypeObject*> encoder_type();

}  // namespace kodara
