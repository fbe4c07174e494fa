// InternalFault: how a fault inside kodara leaves a method.
//
// InternalFault derives from BaseException, so `except Exception` lets it pass.
// Its type is created the first time a fault is raised and is not exported by
// the module.
#pragma once

#include <Python.h>

#include <source_location>

#include "lib/fault.hpp"

namespace kodara::py {

// Writes the fault's report to standard error (unless Python code already
// reported it) and sets InternalFault with the fault's text as the current exception.
void raise_internal_fault(const Fault& fault) noexcept;

// Whether `exception` is an InternalFault; false while the type does not exist yet.
bool is_internal_fault(PyObject* exception) noexcept;

// Takes up an InternalFault that Python code raised into the current call:
// writes a notice and its traceback to standard error and returns the fault
// that carries it on, with str(exception) as its text.
Fault continue_internal_fault(PyObject* exception, std::source_location where);

// The text of a fault that has none of its own.
inline constexpr const char* generic_fault_text = "internal fault in kodara";

}  // namespace kodara::py
