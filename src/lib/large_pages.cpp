// Large buffers on transparent huge pages.
#include "lib/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace kodara {
namespace {

std::size_t whole_large_pages(std::size_t bytes) noexcept {
  return (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
}

}  // namespace

void* allocate_large(std::size_t bytes) {
  const std::size_t size = whole_large_pages(bytes);
  // Map one large page more than needed, then trim to a 2 MiB aligned block.
  void* mapped = ::mmap(nullptr, size + kLargePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
  if (aligned != start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + size + kLargePageBytes;
  if (end != aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Only advice: without huge pages the block works the same, page by page.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release_large(void* block, std::size_t bytes) noexcept {
  ::munmap(block, whole_large_pages(bytes));
}

}  // namespace kodara
