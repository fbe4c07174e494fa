// Errors on their way to Python, as values, and the faults raised by failed Python calls.
//
// Inside kodara an error is either an exception raised by Python code we called
// (kept as it is, to pass through unchanged) or a (type, message) pair that
// becomes a Python exception only where it leaves a method.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "python/py_ref.hpp"
#include "python/required_objects.hpp"

namespace kodara::py {

class Error {
 public:
  // Takes the exception that a failed Python call left pending. An InternalFault
  // raised by Python code is never an ordinary error: it is reported and thrown
  // on as a Fault of the current call.
  static Error fetch(std::source_location where = std::source_location::current());

  // type is one of CPython's built-in exception types.
  static Error make(PyObject* type, std::string message);

  Error with_note(std::string note) &&;

  // Whether this is an interrupt: KeyboardInterrupt, SystemExit or another
  // BaseException that is no Exception. Those are never taken as an answer
  // (a cell that is not a number, a reading that may fail); they end the call.
  bool interrupts() const noexcept;

  // Makes the exception and sets it as the thread's current one.
  void raise() && noexcept;

 private:
  Error() = default;
  PyRef raised_;
  PyObject* type_ = nullptr;
  std::string message_;
  std::optional<std::string> note_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failure(Error error) { return std::unexpected<Error>(std::move(error)); }

// The one verb for passing on the error of a call that failed, from a function
// that returns a Result of any type; `result` is evaluated once:
//   KODARA_PASS_ON(source.read_column(c, reader));
//   auto labels = read_column_labels(obj);
//   KODARA_PASS_ON(labels);
#define KODARA_PASS_ON(result)                                              \
  do {                                                                      \
    if (auto&& kodara_passed_ = (result); !kodara_passed_) {                \
      return ::kodara::py::failure(std::move(kodara_passed_.error()));      \
    }                                                                       \
  } while (false)

// TypeError "'{type}' object is not an instance of '{required}'", or for None
// "'None' is not an instance of '{required}'".
Error not_an_instance(PyObject* value, std::string_view required);

// Ends the call with a fault because a Python call that had to succeed failed;
// the pending Python error is shown in the fault's text.
[[noreturn]] void fail_expectation(std::source_location where = std::source_location::current());

// The same fault for a result that came back but is not what it must be;
// `rendering` reads like a Python error ("TypeError: ...").
[[noreturn]] void fail_expectation(std::string_view rendering,
                                   std::source_location where = std::source_location::current());

// Takes the pending exception as an error when it is an interrupt (see
// Error::interrupts); any other exception stays pending.
std::optional<Error> take_interrupt();

// The one verb for a Python error that is expected and ignored (an attribute
// that may be missing, a faster way of reading that may refuse, a first
// reading that a second one replaces): the error is dropped, unless it is an
// interrupt, which comes back as the error that ends the call. Use:
//   KODARA_PASS_ON(ignore(error));
[[nodiscard]] Result<void> ignore(Error error);

// ignore() for the pending exception; an InternalFault continues as a fault.
[[nodiscard]] Result<void> ignore_pending_error(std::source_location where = std::source_location::current());

// object.name, or nothing when getting it raises an ordinary error (ignored as above).
Result<PyRef> attribute_or_nothing(PyObject* object, const char* name);

// The ValueError that ends a call on column `column` of a table: "column 2:
// Arrow text offsets point outside their data".
Error column_error(std::uint64_t column, std::string_view what);

// A module that is already imported, or nothing; never imports one.
Result<PyRef> loaded_module(const char* name);

// Runs the Python handlers of signals that arrived meanwhile (Ctrl-C raises
// KeyboardInterrupt there); their exception ends the call as an error.
Result<void> check_signals();

// Long loops check for signals every this many cells.
inline constexpr std::uint64_t kCellsBetweenSignalChecks = 4096;

// Whether the cell loops check signals at this row.
inline bool signal_check_due(std::uint64_t row) noexcept {
  return row % kCellsBetweenSignalChecks == kCellsBetweenSignalChecks - 1;
}

// How many rows, from `row` on, come before the next row after it at which
// signals are checked.
inline std::uint64_t rows_to_signal_check(std::uint64_t row) noexcept {
  const std::uint64_t place = row % kCellsBetweenSignalChecks;
  return place == kCellsBetweenSignalChecks - 1 ? kCellsBetweenSignalChecks : kCellsBetweenSignalChecks - 1 - place;
}

// Memory that cannot be had. A basic object (str, int, tuple, list, dict,
// slice) that CPython cannot create is a fault: require() hands the pending
// MemoryError to the unraisable hook and the call ends in InternalFault. The
// table's own memory (its float64 arrays, the grid, the maps, any C++
// allocation) that cannot be had is a MemoryError. A MemoryError raised by
// Python code that kodara calls passes through like any other error. Either
// way the encoder keeps what the call had stored by then.

// Checks that NumPy made an array of the table's size. Memory it could not
// have is a MemoryError (thrown as std::bad_alloc, which leaves a method as
// MemoryError); any other failure is a fault that shows the Python error.
PyRef require_array(PyObject* created, std::source_location where = std::source_location::current());

}  // namespace kodara::py
