// The one way out of every entry: results return, errors become Python
// exceptions, and faults (C++ exceptions, from this thread or a worker) become
// InternalFault after everything the call held has been released by unwinding.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

#include "lib/fault.hpp"
#include "python/internal_fault.hpp"
#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara {

// Runs `body`, which returns py::Result<py::PyRef>; true when it produced a value,
// which is then moved into `out`. On false a Python exception is set.
template <class Body>
bool run_guarded(Body&& body, py::PyRef& out) noexcept {
  try {
    py::Result<py::PyRef> result = std::forward<Body>(body)();
    if (result) {
      out = std::move(*result);
      return true;
    }
    std::move(result.error()).raise();
  } catch (const Fault& fault) {
    py::raise_internal_fault(fault);
  } catch (const OutOfMemory& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    py::raise_internal_fault(Fault(error.what()));
  } catch (...) {
    py::raise_internal_fault(Fault(py::generic_fault_text));
  }
  return false;
}

// For entries that return a new reference, or NULL with an exception set.
template <class Body>
PyObject* leave_method(Body&& body) noexcept {
  py::PyRef out;
  return run_guarded(std::forward<Body>(body), out) ? out.release() : nullptr;
}

}  // namespace kodara
