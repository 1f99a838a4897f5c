#include "internal/base/tempfiles.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

namespace kelvo {
namespace {

enum SlotState : int { kFree, kFilling, kReady };

// A handful of slots is plenty: a process holds one source archive at a time.
struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  char path[PATH_MAX];
};
Slot slots[16];

void removeRegistered() {
  pid_t self = ::getpid();
  for (Slot& s : slots) {
    // A forked child that has not yet run its program inherits the table:
    // it must not remove its parent's files.
    if (s.state.load(std::memory_order_acquire) == kReady && s.owner == self) ::unlink(s.path);
  }
}

void onFatalSignal(int sig) {
  int saved = errno;
  removeRegistered();
  // Back to the default action, then the same signal again: it is delivered
  // once this handler returns and the signal is unblocked, so the process
  // ends as it would have without the handler.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

int registerTempFile(std::string_view path) {
  if (path.size() >= PATH_MAX) return -1;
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

void removeTempFilesOnSignals(std::initializer_list<int> signals) {
  for (int sig : signals) {
    // A signal the process was started with ignored (nohup) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // Both block each other while one runs, so the files are removed once.
    for (int other : signals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace kelvo
