// InternalFault: its type, its report on standard error and its continuation.
#include "python/internal_fault.hpp"

#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "python/py_ref.hpp"
#include "python/text.hpp"

namespace kodara::py {
namespace {

constinit std::atomic<PyObject*> fault_type_cell{nullptr};

// Straight to the process's standard error, past any Python-level redirection.
void write_stderr(std::string_view text) noexcept {
  // A write may take only part of the text: if 60 of 100 bytes go out, the loop resumes with the
  // other 40. An error or a zero result drops the rest, since there is nowhere left to report it.
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Where both of kodara's modules find the one InternalFault type: the
// interpreter's dict for extension modules, which no user sees.
constexpr const char* kSharedName = "kodara.InternalFault";

// The type as the other module left it, or null (with no error pending).
PyObject* shared_fault_type() noexcept {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr) return nullptr;
  PyObject* type = nullptr;
  if (PyDict_GetItemStringRef(shared, kSharedName, &type) < 0) PyErr_Clear();
  return type;
}

PyObject* kept_fault_type(PyRef type) noexcept {
  // The cell keeps the type until the process ends; a thread that lost the race drops its own.
  PyObject* expected = nullptr;
  if (!fault_type_cell.compare_exchange_strong(expected, type.get(), std::memory_order_acq_rel)) return expected;
  return type.release();
}

PyObject* internal_fault_type() noexcept {
  if (PyObject* type = fault_type_cell.load(std::memory_order_acquire)) return type;
  if (PyRef shared = PyRef::steal(shared_fault_type())) return kept_fault_type(std::move(shared));
  PyRef created = PyRef::steal(PyErr_NewExceptionWithDoc(
      "kodara.InternalFault",
      "A fault inside kodara itself, not an error in its input.\n\n"
      "Derives from BaseException so that `except Exception` does not hide it.",
      PyExc_BaseException, nullptr));
  if (!created) return nullptr;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (shared == nullptr || PyDict_SetItemString(shared, kSharedName, created.get()) < 0) PyErr_Clear();
  return kept_fault_type(std::move(created));
}

void report_fault(const Fault& fault) noexcept {
  std::string report = "kodara: internal fault: ";
  report += fault.text();
  report += "\n  at ";
  report += fault.where().file_name();
  report += ':';
  report += std::to_string(fault.where().line());
  report += " in ";
  report += fault.where().function_name();
  report += '\n';
  write_stderr(report);
}

// An empty result from a failed step leaves that step's Python error pending, for the caller to
// clear.
std::string formatted_traceback(PyObject* exception) {
  PyRef traceback = PyRef::steal(PyImport_ImportModule("traceback"));
  if (!traceback) return {};
  PyRef lines = PyRef::steal(
      PyObject_CallMethod(traceback.get(), "format_exception", "O", exception));
  if (!lines) return {};
  PyRef empty = PyRef::steal(PyUnicode_FromString(""));
  if (!empty) return {};
  PyRef joined = PyRef::steal(PyUnicode_Join(empty.get(), lines.get()));
  if (!joined) return {};
  return utf8_text(joined.get());
}

}  // namespace

// Leaves with a Python exception set on each path: the early returns keep the error of the call
// that failed, and a C++ exception becomes MemoryError. The report goes out first, so it is not
// lost when the type or the message cannot be made.
void raise_internal_fault(const Fault& fault) noexcept {
  try {
    if (!fault.already_reported()) report_fault(fault);
    PyObject* type = internal_fault_type();
    if (type == nullptr) return;
    // The conditional yields a temporary string, which the const reference keeps alive to the end
    // of the block.
    const std::string& text = fault.text().empty() ? std::string(generic_fault_text) : fault.text();
    PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return;
    PyErr_SetObject(type, message.get());
  } catch (...) {
    PyErr_NoMemory();
  }
}

bool is_internal_fault(PyObject* exception) noexcept {
  PyObject* type = fault_type_cell.load(std::memory_order_acquire);
  if (type == nullptr) {
    // The other module's fault may come through Python code before any of this one's.
    PyRef shared = PyRef::steal(shared_fault_type());
    return shared && PyErr_GivenExceptionMatches(exception, shared.get());
  }
  return PyErr_GivenExceptionMatches(exception, type);
}

Fault continue_internal_fault(PyObject* exception, std::source_location where) {
  std::string notice =
      "kodara: an InternalFault raised by Python code that kodara called ends the current call:\n";
  std::string traceback = formatted_traceback(exception);
  // Without this, the error left by the failed formatting would still be pending when PyObject_Str
  // runs below.
  if (traceback.empty()) PyErr_Clear();
  write_stderr(notice + traceback);

  // Stands as the text when str(exception) itself raises; that second error is cleared.
  std::string text = generic_fault_text;
  PyRef shown = PyRef::steal(PyObject_Str(exception));
  if (shown) {
    text = utf8_text(shown.get());
  } else {
    PyErr_Clear();
  }
  return Fault::continued(std::move(text), where);
}

}  // namespace kodara::py
