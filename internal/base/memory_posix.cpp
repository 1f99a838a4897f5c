/*
 * Maps private anonymous memory whose start is a multiple of kHugePageBytes, and asks the kernel
 * to back it with huge pages.
 */
#include "internal/base/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace kelvo {

void adviseHugePages(void* p, std::size_t bytes) {
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  // The start rounds up and the end rounds down, so the advice covers just the whole huge pages
  // inside the range.
  std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last <= first) return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

char* mapBlock(std::size_t size) {
  // The extra kHugePageBytes guarantees an aligned start inside the mapping; the unused head and
  // tail are unmapped below.
  void* p = mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto addr = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t aligned = (addr + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > addr) munmap(p, aligned - addr);
  std::uintptr_t tail = aligned + size;
  std::size_t rest = addr + size + kHugePageBytes - tail;
  if (rest > 0) munmap(reinterpret_cast<void*>(tail), rest);
  adviseHugePages(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<char*>(aligned);
}

void unmapBlock(char* p, std::size_t bytes) { munmap(p, bytes); }

}  // namespace kelvo
