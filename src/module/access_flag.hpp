// The per-object access rule: many readers or one writer, refused at once, never waited for.
//
//   auto access = acquire_exclusive(self->access_flag);
//   KODARA_PASS_ON(access);
//   ... // the state may be replaced until `access` goes out of scope
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "python/error.hpp"

namespace kodara {

// 0: unused; n >= 1: n calls share the state read-only; -1: one call owns it.
class AccessFlag {
 public:
  bool try_share() noexcept {
    std::int64_t current = value_.load(std::memory_order_acquire);
    do {
      if (current == kExclusive) return false;
    } while (!value_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    return true;
  }
  void unshare() noexcept { value_.fetch_sub(1, std::memory_order_release); }

  bool try_own() noexcept {
    std::int64_t idle = 0;
    return value_.compare_exchange_strong(idle, kExclusive, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
  void disown() noexcept { value_.store(0, std::memory_order_release); }

 private:
  static constexpr std::int64_t kExclusive = -1;
  std::atomic<std::int64_t> value_{0};
};

// Holds one acquisition of the flag and gives it back on every way out.
template <bool Exclusive>
class AccessGuard {
 public:
  explicit AccessGuard(AccessFlag& flag) noexcept : flag_(&flag) {}
  AccessGuard(AccessGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  AccessGuard& operator=(AccessGuard&&) = delete;
  ~AccessGuard() {
    if (flag_ == nullptr) return;
    if constexpr (Exclusive) {
      flag_->disown();
    } else {
      flag_->unshare();
    }
  }

 private:
  AccessFlag* flag_;
};

using SharedAccess = AccessGuard<false>;
using ExclusiveAccess = AccessGuard<true>;

inline py::Result<SharedAccess> acquire_shared(AccessFlag& flag) {
  if (!flag.try_share()) {
    return py::failure(py::Error::make(PyExc_RuntimeError, "Already mutably borrowed"));
  }
  return SharedAccess(flag);
}

inline py::Result<ExclusiveAccess> acquire_exclusive(AccessFlag& flag) {
  if (!flag.try_own()) {
    return py::failure(py::Error::make(PyExc_RuntimeError, "Already borrowed"));
  }
  return ExclusiveAccess(flag);
}

// What a method does with the state: reads it beside other readers, or replaces it alone.
enum class AccessKind { Shared, Exclusive };

template <AccessKind kind>
auto acquire(AccessFlag& flag) {
  if constexpr (kind == AccessKind::Shared) {
    return acquire_shared(flag);
  } else {
    return acquire_exclusive(flag);
  }
}

}  // namespace kodara
