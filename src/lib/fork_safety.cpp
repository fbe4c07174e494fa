// Letting the pool's idle workers end before a fork.
#include "lib/fork_safety.hpp"

#include <oneapi/tbb/global_control.h>
#include <pthread.h>

#include <new>

namespace kodara {
namespace {

bool workers_kept = false;  // the last fork's handler could not end them

void end_idle_workers() noexcept {
  oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
  // Refused, and the workers left as they are, while any thread runs a
  // parallel pass: the fork then happens as it would have.
  workers_kept = !oneapi::tbb::finalize(handle, std::nothrow);
}

void run_child_passes_alone() noexcept {
  if (!workers_kept) return;
  static oneapi::tbb::global_control alone(oneapi::tbb::global_control::max_allowed_parallelism, 1);
}

}  // namespace

void register_pool_fork_handler() noexcept {
  static const int registered = pthread_atfork(end_idle_workers, nullptr, run_child_passes_alone);
  static_cast<void>(registered);  // without the handler, a fork goes on as it always has
}

}  // namespace kodara
