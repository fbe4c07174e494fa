// The order oneTBB's scheduler gives its tasks, told to ThreadSanitizer.
//
// The thread sanitizer sees only what instrumented code does. The oneTBB
// library of the system is not instrumented: the atomics with which its
// scheduler hands a spawned task to the thread that runs it, hands finished
// work back to the waiting thread and reuses task memory are invisible, and
// without them every kernel running on the pool looks like a race. Linked into
// the C++ tests of the thread-sanitizer build only, this file stands in for the
// library's entry points that the inlined parts of oneTBB call, and states
// exactly the orderings the library guarantees, with the sanitizer's own
// annotations:
//
//   spawn(t)            before  t runs or is cancelled, on whatever thread
//   a task's last step  before  wait or execute_and_wait returns for its group
//                               (the group's tasks count on the group's own
//                               vertex, not on one the library keeps per thread)
//   a task throwing     before  the waiting thread receives the exception
//   deallocate(block)   before  allocate returns that block again
//
// Nothing else is ordered: tasks that run side by side stay unordered, so a
// race between them, or between a task and code that does not wait for it, is
// still reported. The entry points forward to the library's own functions,
// found by their mangled names; a library that lacks one stops the test at once.
// (A oneTBB built with the thread sanitizer would need none of this; the root
// has Debian's uninstrumented package only.)
#include <dlfcn.h>
#include <oneapi/tbb/detail/_small_object_pool.h>
#include <oneapi/tbb/detail/_task.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}

namespace tbb::detail::r1 {
namespace {

namespace d1 = tbb::detail::d1;

// The library's definition of an entry point, by its mangled name.
template <class Function>
Function* library_function(const char* mangled) {
  void* found = dlsym(RTLD_NEXT, mangled);
  if (found == nullptr) {
    std::fprintf(stderr, "tsan_tbb: the oneTBB library has no %s\n", mangled);
    std::abort();
  }
  return reinterpret_cast<Function*>(found);
}

#define KODARA_LIBRARY(type, mangled)                                 \
  [] {                                                                \
    static type* const function = library_function<type>(mangled);   \
    return function;                                                  \
  }()

// Where a task that throws releases, for the thread that receives its exception.
char thrown_order;

// A waiting thread waits for the count of its wait_context to reach zero. The
// last task to finish takes it there with an instrumented atomic decrement
// (wait_context::release is inline), so acquiring the count's address after
// the wait orders all of the group's work before the waiter. The count is the
// second of the context's two words.
void* wait_count(d1::wait_context& wait_ctx) {
  static_assert(sizeof(d1::wait_context) == 2 * sizeof(std::uint64_t));
  return reinterpret_cast<char*>(&wait_ctx) + sizeof(std::uint64_t);
}

// What is spawned in place of a task: the library runs (or cancels) it on any
// thread; it first acquires what the spawning thread released, then hands the
// same execution data to the task it carries, then frees itself. The library
// does not touch a task after it ran, only after it threw (to cancel it).
class OrderedTask final : public d1::task {
 public:
  explicit OrderedTask(d1::task& inner) : inner_(inner) {}

  d1::task* execute(d1::execution_data& ed) override { return run(&d1::task::execute, ed); }
  d1::task* cancel(d1::execution_data& ed) override { return run(&d1::task::cancel, ed); }

 private:
  d1::task* run(d1::task* (d1::task::*step)(d1::execution_data&), d1::execution_data& ed) {
    __tsan_acquire(this);
    d1::task* next = nullptr;
    try {
      next = (inner_.*step)(ed);
    } catch (...) {
      // The library goes on to cancel the task that threw: this one stays.
      __tsan_release(&thrown_order);
      throw;
    }
    delete this;
    return next;
  }

  d1::task& inner_;
};

d1::task& ordered(d1::task& t) {
  auto* wrapper = new OrderedTask(t);
  __tsan_release(wrapper);
  return *wrapper;
}

// Runs a wait of the library; whether it returns or throws, the waiting thread
// then acquires the group's work.
template <class Wait>
void ordered_wait(d1::wait_context& wait_ctx, Wait&& wait) {
  try {
    wait();
  } catch (...) {
    __tsan_acquire(wait_count(wait_ctx));
    __tsan_acquire(&thrown_order);
    throw;
  }
  __tsan_acquire(wait_count(wait_ctx));
}

}  // namespace

void spawn(d1::task& t, d1::task_group_context& ctx) {
  using Spawn = void(d1::task&, d1::task_group_context&);
  KODARA_LIBRARY(Spawn, "_ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE")(ordered(t), ctx);
}

void spawn(d1::task& t, d1::task_group_context& ctx, d1::slot_id id) {
  using Spawn = void(d1::task&, d1::task_group_context&, d1::slot_id);
  KODARA_LIBRARY(Spawn, "_ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextEt")(ordered(t), ctx, id);
}

// A task group's tasks count themselves on a vertex of the library's own, one
// per thread, that passes on to the group's count only when it drops to zero:
// decrements the sanitizer does not see. Counted on the group's vertex itself,
// an instrumented one, every task's end is ordered before the wait.
d1::wait_tree_vertex_interface* get_thread_reference_vertex(d1::wait_tree_vertex_interface* group) {
  return group;
}

void execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& wait_ctx,
                      d1::task_group_context& w_ctx) {
  using ExecuteAndWait = void(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&);
  ordered_wait(wait_ctx, [&] {
    KODARA_LIBRARY(ExecuteAndWait,
                   "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_"
                   "contextES6_")(t, t_ctx, wait_ctx, w_ctx);
  });
}

void wait(d1::wait_context& wait_ctx, d1::task_group_context& ctx) {
  using Wait = void(d1::wait_context&, d1::task_group_context&);
  ordered_wait(wait_ctx, [&] {
    KODARA_LIBRARY(Wait, "_ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE")(wait_ctx, ctx);
  });
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes, const d1::execution_data& ed) {
  using Allocate = void*(d1::small_object_pool*&, std::size_t, const d1::execution_data&);
  void* block = KODARA_LIBRARY(
      Allocate, "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE")(pool, bytes, ed);
  __tsan_acquire(block);
  return block;
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
  using Allocate = void*(d1::small_object_pool*&, std::size_t);
  void* block = KODARA_LIBRARY(Allocate, "_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm")(pool, bytes);
  __tsan_acquire(block);
  return block;
}

void deallocate(d1::small_object_pool& pool, void* block, std::size_t bytes, const d1::execution_data& ed) {
  using Deallocate = void(d1::small_object_pool&, void*, std::size_t, const d1::execution_data&);
  __tsan_release(block);
  KODARA_LIBRARY(Deallocate, "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvmRKNS2_14execution_dataE")(
      pool, block, bytes, ed);
}

void deallocate(d1::small_object_pool& pool, void* block, std::size_t bytes) {
  using Deallocate = void(d1::small_object_pool&, void*, std::size_t);
  __tsan_release(block);
  KODARA_LIBRARY(Deallocate, "_ZN3tbb6detail2r110deallocateERNS0_2d117small_object_poolEPvm")(pool, block, bytes);
}

#undef KODARA_LIBRARY

}  // namespace tbb::detail::r1
