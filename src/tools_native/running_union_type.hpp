// RunningUnion: what the pieces of a table teach an encoder, folded in piece
// by piece and held in C++ (see lib/table_union.hpp).
#pragma once

#include <Python.h>

#include "python/error.hpp"

namespace kodara::tools {

// The type, created on first use and kept until the process ends.
py::Result<PyTypeObject*> running_union_type();

}  // namespace kodara::tools
