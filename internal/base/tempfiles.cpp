#include "internal/base/tempfiles.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

#include "internal/base/tempfiles_impl.h"

namespace kelvo {
namespace {

enum SlotState : int { kFree, kFilling, kReady };

// A handful of slots is plenty: a process holds one source archive at a time.
// Each holds a path as long as Linux's PATH_MAX.
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[4096];
};
Slot slots[16];

}  // namespace

void detail::removeRegisteredTempFiles() {
  pid_t self = ::getpid();
  for (Slot& s : slots) {
    // A forked child that has not yet run its program inherits the table:
    // it must not remove its parent's files.
    if (s.state.load(std::memory_order_acquire) == kReady && s.owner == self) removeFileNow(s.path);
  }
}

int registerTempFile(std::string_view path) {
  if (path.size() >= sizeof Slot::path) return -1;
  for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    std::memcpy(slots[i].path, path.data(), path.size());
    slots[i].path[path.size()] = '\0';
    slots[i].owner = ::getpid();
    slots[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregisterTempFile(int slot) {
  if (slot < 0 || slot >= static_cast<int>(std::size(slots))) return;
  slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace kelvo
