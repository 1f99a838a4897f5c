#include "internal/base/tempfiles.h"

#include <signal.h>

#include <atomic>
#include <mutex>

#include "internal/base/tempfiles_impl.h"
#include "internal/base/win32.h"

namespace kelvo {
namespace {

// The console's events stand for the signals: Ctrl+C for SIGINT, Ctrl+Break
// for SIGBREAK, and closing the console, logging off or shutting down for
// SIGTERM.
std::atomic<bool> onInterrupt{false}, onBreak{false}, onClose{false};

// The system calls a console handler on a thread of its own, where it may
// allocate (removeFileNow widens the path).
BOOL WINAPI onConsoleEvent(DWORD event) {
  bool remove = false;
  switch (event) {
    case CTRL_C_EVENT:
      remove = onInterrupt;
      break;
    case CTRL_BREAK_EVENT:
      remove = onBreak;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      remove = onClose;
      break;
    default:
      break;
  }
  if (remove) detail::removeRegisteredTempFiles();
  // Not handled here: the next handler, or in the end the system's, ends
  // the process as it would have without this one.
  return FALSE;
}

}  // namespace

void detail::removeFileNow(const char* path) { DeleteFileW(win32::widen(path).c_str()); }

// A process started with Ctrl+C ignored (a new process group) is never told
// of it, so an ignored interrupt stays ignored as on POSIX systems.
void removeTempFilesOnSignals(std::initializer_list<int> signals) {
  for (int sig : signals) {
    if (sig == SIGINT) onInterrupt = true;
    if (sig == SIGBREAK) onBreak = true;
    if (sig == SIGTERM) onClose = true;
  }
  static std::once_flag installed;
  std::call_once(installed, [] { SetConsoleCtrlHandler(onConsoleEvent, TRUE); });
}

}  // namespace kelvo
