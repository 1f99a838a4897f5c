#include "internal/base/tempfiles.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/tempfiles_impl.h"

namespace kelvo {
namespace {

void onFatalSignal(int sig) {
  int saved = errno;
  detail::removeRegisteredTempFiles();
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

void detail::removeFileNow(const char* path) { ::unlink(path); }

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
