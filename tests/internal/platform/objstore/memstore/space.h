// Address space for the in-memory bucket's large objects, from the system
// (space_posix.cpp, space_windows.cpp): reserved at once, backed by memory
// only where written.
#pragma once

#include <cstddef>

namespace kelvo::testing::space {

// n bytes of address space (a multiple of pageSize()); throws
// std::bad_alloc when the system has none.
char* reserve(std::size_t n);
// Makes [p, p + n) of a reservation writable before it is written (POSIX
// systems back reserved pages as they are touched; Windows commits them).
void commit(char* p, std::size_t n);
// Gives back the pages of a reservation of `reserved` bytes from keep (a
// multiple of pageSize()) on; the first keep bytes stay where they are.
void trim(char* p, std::size_t keep, std::size_t reserved);
// Gives back a reservation trimmed to n bytes.
void release(char* p, std::size_t n);
std::size_t pageSize();

}  // namespace kelvo::testing::space
