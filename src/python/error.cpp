// Errors on their way to Python, and faults raised by failed Python calls.
#include "python/error.hpp"

#include <new>

#include "lib/fault.hpp"
#include "lib/fault_texts.hpp"
#include "python/internal_fault.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

PyRef message_object(const std::string& message) {
  // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of failing the decode, so
  // a null result means that the str itself could not be made, with that exception pending.
  return PyRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                           static_cast<Py_ssize_t>(message.size()), "replace"));
}

// Adds a note through the exception's own add_note, as `raise ... ` with a note would.
bool add_note(PyObject* exception, const std::string& note) {
  PyRef text = message_object(note);
  // On each false return the exception of the failed step stays pending, and raise() leaves it
  // there for Python to see.
  if (!text) return false;
  PyRef method = PyRef::steal(PyUnicode_FromString("add_note"));
  if (!method) return false;
  PyRef done = PyRef::steal(PyObject_CallMethodOneArg(exception, method.get(), text.get()));
  return static_cast<bool>(done);
}

}  // namespace

Error Error::fetch(std::source_location where) {
  // Taking the exception also clears it from the thread, so the returned Error is from here on its
  // only carrier until raise() sets it again.
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (!raised) throw Fault("a Python call failed without setting an exception", where);
  if (is_internal_fault(raised.get())) {
    throw continue_internal_fault(raised.get(), where);
  }
  Error error;
  error.raised_ = std::move(raised);
  return error;
}

Error Error::make(PyObject* type, std::string message) {
  Error error;
  // Kept without a reference of its own, which holds because built-in exception types outlive the
  // call.
  error.type_ = type;
  error.message_ = std::move(message);
  return error;
}

bool Error::interrupts() const noexcept {
  // An Error from make() has no raised_ and so never counts as an interrupt, whatever its type.
  return raised_ && !PyErr_GivenExceptionMatches(raised_.get(), PyExc_Exception);
}

std::optional<Error> take_interrupt() {
  PyObject* pending = PyErr_GetRaisedException();
  if (pending == nullptr) return std::nullopt;
  if (PyErr_GivenExceptionMatches(pending, PyExc_Exception) || is_internal_fault(pending)) {
    PyErr_SetRaisedException(pending);
    return std::nullopt;
  }
  // Put back first because fetch() takes the pending exception and throws a Fault when there is
  // none.
  PyErr_SetRaisedException(pending);
  return Error::fetch();
}

Result<void> ignore(Error error) {
  if (error.interrupts()) return failure(std::move(error));
  return {};
}

Result<void> ignore_pending_error(std::source_location where) { return ignore(Error::fetch(where)); }

Result<PyRef> attribute_or_nothing(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    KODARA_PASS_ON(ignore_pending_error());
  }
  // A missing attribute is a successful Result that holds a null PyRef, so callers check twice:
  // first the Result, then the reference.
  return value;
}

Error Error::with_note(std::string note) && {
  note_ = std::move(note);
  return std::move(*this);
}

void Error::raise() && noexcept {
  PyRef exception = std::move(raised_);
  if (!exception) {
    PyRef message = message_object(message_);
    // Every early return here leaves the exception of the step that failed pending, so the caller
    // can report an error to Python in each case.
    if (!message) return;
    exception = PyRef::steal(PyObject_CallOneArg(type_, message.get()));
    if (!exception) return;
  }
  if (note_ && !add_note(exception.get(), *note_)) return;
  // release() hands over the reference, which PyErr_SetRaisedException takes for itself.
  PyErr_SetRaisedException(exception.release());
}

Error not_an_instance(PyObject* value, std::string_view required) {
  std::string message = value == Py_None
      ? std::string("'None' is not an instance of '")
      : "'" + type_qualname(value) + "' object is not an instance of '";
  message.append(required).append("'");
  return Error::make(PyExc_TypeError, std::move(message));
}

void fail_expectation(std::string_view rendering, std::source_location where) {
  throw Fault(std::string(fault_text::kExpectedResult) + std::string(rendering), where);
}

void fail_expectation(std::source_location where) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (!raised) fail_expectation("SystemError: no exception set", where);
  if (is_internal_fault(raised.get())) throw continue_internal_fault(raised.get(), where);
  fail_expectation(describe_exception(raised.get()), where);
}

Result<PyRef> loaded_module(const char* name) {
  PyRef key = require(PyUnicode_FromString(name));
  PyRef module = PyRef::steal(PyImport_GetModule(key.get()));
  // A null module without an exception just means that it is not imported. The check keeps that
  // case from ignore_pending_error(), whose fetch() would throw a Fault with nothing pending.
  if (!module && PyErr_Occurred()) {
    KODARA_PASS_ON(ignore_pending_error());
  }
  return module;
}

Result<void> check_signals() {
  if (PyErr_CheckSignals() < 0) return failure(Error::fetch());
  return {};
}

PyRef require_array(PyObject* created, std::source_location where) {
  if (created != nullptr) [[likely]] return PyRef::steal(created);
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    // NumPy says how much it could not have, for which shape: kept as the text.
    PyRef raised = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = PyRef::steal(PyObject_Str(raised.get()));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    // Drops whatever str() or the UTF-8 conversion may have raised, so that no Python error stays
    // pending while the C++ exception travels.
    PyErr_Clear();
    if (utf8 == nullptr || size == 0) throw std::bad_alloc();
    // The bytes belong to `text`, which is destroyed as the throw unwinds, so they are copied into
    // a std::string first.
    throw OutOfMemory(std::string(utf8, static_cast<std::size_t>(size)));
  }
  // The exception is still pending here, since only the MemoryError branch takes it, and
  // fail_expectation reads it for the fault's text.
  fail_expectation(where);
}

Error column_error(std::uint64_t column, std::string_view what) {
  return Error::make(PyExc_ValueError, "column " + std::to_string(column) + ": " + std::string(what));
}

}  // namespace kodara::py
