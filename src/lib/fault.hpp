// Internal faults: broken expectations inside kodara, carried as C++ exceptions.
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <utility>

namespace kodara {

// A fault stops the whole call. It carries its text and where it was raised, so
// the report on standard error points at the code, not at the method's edge.
// Faults thrown on worker threads reach the calling thread unchanged.
class Fault : public std::exception {
 public:
  explicit Fault(std::string text,
                 std::source_location where = std::source_location::current())
      : text_(std::move(text)), where_(where) {}

  // A fault that was raised as an InternalFault by Python code we called and
  // already reported there; it continues through this call without a second report.
  static Fault continued(std::string text,
                         std::source_location where = std::source_location::current()) {
    Fault fault(std::move(text), where);
    fault.reported_ = true;
    return fault;
  }

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  const std::source_location& where() const noexcept { return where_; }
  bool already_reported() const noexcept { return reported_; }

 private:
  std::string text_;
  std::source_location where_;
  bool reported_ = false;
};

// Memory that cannot be had, with what it was for: it leaves a method as a
// MemoryError that says so, where a bare std::bad_alloc says nothing.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Checks an invariant that no input can break; a broken one is a fault.
inline void expect(bool holds, const char* text,
                   std::source_location where = std::source_location::current()) {
  if (!holds) [[unlikely]] {
    throw Fault(text, where);
  }
}

}  // namespace kodara
