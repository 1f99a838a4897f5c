// Large buffers on machines where every page fault is dear (virtual
// machines take thousands of microseconds per megabyte of fresh 4 KiB
// pages): a buffer about to be filled asks for huge pages.
#pragma once

#include <cstddef>

namespace kelvo {

// The size from which a buffer is worth huge pages.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole huge pages inside [p, p + bytes) with
// huge pages when they are first touched. Only memory not yet touched
// benefits; smaller ranges are left alone. Advice only: nothing fails.
void adviseHugePages(const void* p, std::size_t bytes);

}  // namespace kelvo
