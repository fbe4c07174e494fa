// Large buffers on transparent huge pages, where the system offers them.
//
// A fresh buffer is paid for page by page when first touched; with 4 KiB pages
// a 100 MB buffer costs some 25,000 faults. Buffers of 2 MiB and more are
// therefore mapped on their own, aligned to 2 MiB, and marked for huge pages,
// which the kernel then faults in 2 MiB at a time. Smaller ones come from the
// usual heap.
//
//   kodara::large_vector<double> codes(rows);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kodara {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Under the address sanitizer every buffer comes from the heap, where the
// sanitizer sees its bounds; blocks mapped on their own would hide overruns.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMapLargeBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMapLargeBuffers = false;
#else
inline constexpr bool kMapLargeBuffers = true;
#endif
#else
inline constexpr bool kMapLargeBuffers = true;
#endif

void* allocate_large(std::size_t bytes);
void release_large(void* block, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() noexcept = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (!kMapLargeBuffers || bytes < kLargePageBytes) return std::allocator<T>().allocate(count);
    return static_cast<T*>(allocate_large(bytes));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (!kMapLargeBuffers || bytes < kLargePageBytes) return std::allocator<T>().deallocate(block, count);
    release_large(block, bytes);
  }

  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept { return true; }
};

template <class T>
using large_vector = std::vector<T, LargePageAllocator<T>>;

// A LargePageAllocator whose vectors leave the elements that resize() adds
// unset: for buffers that a loop writes through a pointer of its own, once
// per element, where zeroing them first would cost a pass over the memory.
template <class T>
struct UnsetLargePageAllocator : LargePageAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetLargePageAllocator<U>;
  };

  UnsetLargePageAllocator() noexcept = default;
  template <class U>
  UnsetLargePageAllocator(const UnsetLargePageAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    std::construct_at(at, std::forward<Args>(args)...);
  }
};

template <class T>
using unset_large_vector = std::vector<T, UnsetLargePageAllocator<T>>;

}  // namespace kodara
