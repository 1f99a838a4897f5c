// Large buffers on machines where every page fault is dear (virtual
// machines take thousands of microseconds per megabyte of fresh 4 KiB
// pages): a buffer about to be filled asks for huge pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvo {

// The size from which a buffer is worth huge pages.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole huge pages inside [p, p + bytes) with
// huge pages when they are first touched. Only memory not yet touched
// benefits; smaller ranges are left alone. Advice only: nothing fails, and
// nothing in the range is read (the pointer is not to const, so that the
// compiler does not take fresh memory handed here for a read of it).
void adviseHugePages(void* p, std::size_t bytes);

// A block of bytes bytes (a multiple of kHugePageBytes) straight from the
// system, aligned to and advised for huge pages: a block of many megabytes
// then costs a few page faults instead of thousands. Memory never touched is
// never resident, so a generous block costs nothing. Throws std::bad_alloc
// when the system has no room; unmapBlock gives it back.
char* mapBlock(std::size_t bytes);
void unmapBlock(char* p, std::size_t bytes);

namespace detail {
// The first and the last sizeof(T) bytes of n, both read before either is
// written: for n from sizeof(T) to twice that, any overlap included.
template <class T>
inline void copyEnds(char* d, const char* s, std::size_t n) {
  T a, b;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&b, s + n - sizeof b, sizeof b);
  std::memcpy(d, &a, sizeof a);
  std::memcpy(d + n - sizeof b, &b, sizeof b);
}
struct Bytes16 {
  char b[16];
};
}  // namespace detail

// memcpy of the short texts that writers copy by the thousand (keys, names,
// numbers, indents), without a call: n <= 32, as two fixed moves that may
// overlap.
inline void copyShort(char* d, const char* s, std::size_t n) {
  if (n >= 16) {
    detail::copyEnds<detail::Bytes16>(d, s, n);
  } else if (n >= 8) {
    detail::copyEnds<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    detail::copyEnds<std::uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// memcpy of a text of any length, the short ones (most of a writer's) by
// copyShort.
inline void copyText(char* d, const char* s, std::size_t n) {
  if (n <= 32) {
    copyShort(d, s, n);
  } else if (n <= 64) {
    copyShort(d, s, 32);
    copyShort(d + n - 32, s + n - 32, 32);
  } else {
    std::memcpy(d, s, n);
  }
}

}  // namespace kelvo
