#include "internal/base/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kelvo {

void adviseHugePages(const void* p, std::size_t bytes) {
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
  if (last <= first) return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kelvo
