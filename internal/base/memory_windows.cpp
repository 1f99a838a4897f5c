#include "internal/base/memory.h"

#include <new>

#include "internal/base/win32.h"

namespace kelvo {

// Windows backs memory with large pages only when it is allocated so up
// front, by a process holding the lock-pages privilege: no advice to give.
void adviseHugePages(void*, std::size_t) {}

// Committed pages take memory only once they are first touched.
char* mapBlock(std::size_t bytes) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void unmapBlock(char* p, std::size_t) { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace kelvo
