// LearnedIndex: the type kodara_tools codes tables with, once it is made.
#pragma once

#include <Python.h>

#include "python/error.hpp"

namespace kodara::tools {

// The type, created on first use and kept until the process ends.
py::Result<PyTypeObject*> learned_index_type();

}  // namespace kodara::tools
