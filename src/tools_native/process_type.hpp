// The types of kodara_tools._native: each made once per process from its
// type definition, and kept until the process ends.
#pragma once

#include <Python.h>

#include <atomic>

#include "python/error.hpp"
#include "python/py_ref.hpp"

namespace kodara::tools {

// A method of a type, as a method table takes it.
template <class Function>
PyCFunction as_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The type that `definition` describes, made on first use; `cell` keeps it.
inline py::Result<PyTypeObject*> type_of_process(std::atomic<PyTypeObject*>& cell, PyType_Spec& definition) {
  if (PyTypeObject* type = cell.load(std::memory_order_acquire)) return type;
  PyObject* made = PyType_FromSpec(&definition);
  if (made == nullptr) return py::failure(py::Error::fetch());
  // A thread that lost the race drops its own.
  py::PyRef owned = py::PyRef::steal(made);
  PyTypeObject* expected = nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(made);
  if (!cell.compare_exchange_strong(expected, type, std::memory_order_acq_rel)) return expected;
  owned.release();
  return type;
}

}  // namespace kodara::tools
