// The one translation unit that holds NumPy's API table.
#define KODARA_NUMPY_API_DEFINITION
#include "python/numpy_api.hpp"

#include "python/error.hpp"

namespace kodara::py {

void ensure_numpy_api() {
  if (PyArray_API != nullptr) [[likely]] return;
  if (_import_array() < 0) fail_expectation();
}

}  // namespace kodara::py
