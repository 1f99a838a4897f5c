/*
 * Reserves address space with mmap, whose pages are writable at once and get memory when first
 * touched, which is why commit() has nothing to do.
 */
#include "tests/internal/platform/objstore/memstore/space.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace kelvo::testing::space {

char* reserve(std::size_t n) {
  void* at = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(at);
}

void commit(char*, std::size_t) {}

void trim(char* p, std::size_t keep, std::size_t reserved) {
  // Unmapping the tail leaves the head mapped in place.
  if (keep < reserved) ::munmap(p + keep, reserved - keep);
}

void release(char* p, std::size_t n) { ::munmap(p, n); }

std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace kelvo::testing::space
