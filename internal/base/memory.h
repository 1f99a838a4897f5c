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
// benefits; smaller ranges are left alone. Advice only: nothing fails.
void adviseHugePages(const void* p, std::size_t bytes);

// memcpy of the short texts that writers copy by the thousand (keys, names,
// numbers, indents), without a call: n <= 32, as two fixed moves that may
// overlap.
inline void copyShort(char* d, const char* s, std::size_t n) {
  if (n >= 16) {
    char a[16], b[16];
    std::memcpy(a, s, 16);
    std::memcpy(b, s + n - 16, 16);
    std::memcpy(d, a, 16);
    std::memcpy(d + n - 16, b, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace kelvo
