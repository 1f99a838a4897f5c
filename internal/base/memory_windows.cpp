#include "internal/base/memory.h"

namespace kelvo {

// Windows backs memory with large pages only when it is allocated so up
// front, by a process holding the lock-pages privilege: no advice to give.
void adviseHugePages(const void*, std::size_t) {}

}  // namespace kelvo
