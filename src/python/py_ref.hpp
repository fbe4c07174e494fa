// PyRef: an owned reference to a Python object, released when it goes out of scope.
//
// Replaces the C pattern of a PyObject* paired with Py_DECREF on every exit.
// Ownership is stated at each conversion: steal() takes a new reference as
// returned by most C API calls, borrow() adds one to a borrowed pointer, and
// release() hands the reference back to C code (for example as a return value).
#pragma once

#include <Python.h>

#include <utility>

namespace kodara::py {

class PyRef {
 public:
  PyRef() noexcept = default;

  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  static PyRef borrow(PyObject* object) noexcept { return PyRef(Py_XNewRef(object)); }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef(std::move(other)).swap(*this);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace kodara::py
