/*
 * Reserves address space with VirtualAlloc and commits memory to parts of it later, so a range
 * must go through commit() before it is written.
 */
#include "tests/internal/platform/objstore/memstore/space.h"

#include <windows.h>

#include <new>

namespace kelvo::testing::space {

char* reserve(std::size_t n) {
  void* at = VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_READWRITE);
  if (at == nullptr) throw std::bad_alloc();
  return static_cast<char*>(at);
}

void commit(char* p, std::size_t n) {
  if (n > 0 && VirtualAlloc(p, n, MEM_COMMIT, PAGE_READWRITE) == nullptr) throw std::bad_alloc();
}

// A reservation is given back whole: its tail only loses its memory.
void trim(char* p, std::size_t keep, std::size_t reserved) {
  if (keep < reserved) VirtualFree(p + keep, reserved - keep, MEM_DECOMMIT);
}

// MEM_RELEASE takes a size of 0 and the address reserve() returned, and frees the reservation
// whole.
void release(char* p, std::size_t) { VirtualFree(p, 0, MEM_RELEASE); }

std::size_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

}  // namespace kelvo::testing::space
