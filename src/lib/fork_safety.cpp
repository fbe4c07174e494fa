// Letting the pool's idle workers end before a fork.
#include "lib/fork_safety.hpp"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <new>

namespace kodara {
namespace {

void end_idle_workers() noexcept {
  oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
  // Refused, and the workers left as they are, while any thread runs a
  // parallel pass: the fork then happens as it would have.
  static_cast<void>(oneapi::tbb::finalize(handle, std::nothrow));
}

}  // namespace

void register_pool_fork_handler() noexcept {
  static const int registered = pthread_atfork(end_idle_workers, nullptr, nullptr);
  static_cast<void>(registered);  // without the handler, a fork goes on as it always has
}

}  // namespace kodara
