// Delivery of SIGINT, SIGTERM and SIGHUP into a channel: the handler may only
// do async-signal-safe work, so it writes the signal's number as one byte into
// a pipe that a feeder thread turns into a channel send.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/interrupt_impl.h"

namespace kelvo::cli::core {

bool detail::isEndSignal(int sig) { return sig == SIGTERM || sig == SIGHUP; }

const char* detail::endSignalWord(int sig) { return sig == SIGHUP ? "hangup" : "terminated"; }

namespace {

int signalPipeWrite = -1;
int signalPipeRead = -1;
// The channel notifyInterrupts made, fed from the pipe.
std::shared_ptr<Channel<int>>* processChannel = nullptr;
std::once_flag feeding;

void note(int sig) {
  char b = static_cast<char>(sig);
  // Non-blocking: a full pipe drops the signal instead of blocking the handler.
  (void)!::write(signalPipeWrite, &b, 1);
}

void onInterrupt(int sig) {
  int saved = errno;
  note(sig);
  errno = saved;
}

// SIGTERM and SIGHUP: only the first of them reaches the run; it and every
// later one get back the handling they had before (the entry point's removal
// of temporary files), so a second one ends the process as it always did.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP};
struct sigaction endBefore[2];
bool endCaught[2] = {false, false};
std::atomic<bool> endHandedBack{false};

int endIndex(int sig) { return sig == SIGTERM ? 0 : 1; }

void onEndSignal(int sig) {
  int saved = errno;
  ::sigaction(sig, &endBefore[endIndex(sig)], nullptr);
  if (endHandedBack.exchange(true)) {
    // Blocked while this runs: delivered to the earlier handling on return.
    ::raise(sig);
  } else {
    note(sig);
  }
  errno = saved;
}

// A signal inherited as ignored (nohup) stays ignored.
void catchEndSignals() {
  for (int sig : kEndSignals) {
    int i = endIndex(sig);
    if (::sigaction(sig, nullptr, &endBefore[i]) != 0 || endBefore[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : kEndSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    endCaught[i] = ::sigaction(sig, &sa, nullptr) == 0;
  }
}

// Where another handler stands in front of ours (the terminal's raw mode),
// it is left alone: it passes the signal on to ours, which by then hands it
// back.
void handBackEndSignals() {
  endHandedBack = true;
  for (int sig : kEndSignals) {
    int i = endIndex(sig);
    struct sigaction now {};
    if (endCaught[i] && ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == onEndSignal) {
      ::sigaction(sig, &endBefore[i], nullptr);
    }
  }
}

// Until a watcher runs, a press is only noted in the pipe and the next one
// gets the default handling (SA_RESETHAND): a command that is not watching
// can then still be ended by a second Ctrl+C.
void handleInterrupts(bool once) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (once ? SA_RESETHAND : 0);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool isProcessChannel(const std::shared_ptr<Channel<int>>& ch) {
  return processChannel != nullptr && ch && *processChannel == ch;
}

}  // namespace

void pumpInterrupts(const std::shared_ptr<Channel<int>>& ch) {
  if (!isProcessChannel(ch)) return;
  char buf[64];
  while (true) {
    struct pollfd p {signalPipeRead, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
    ssize_t n = ::read(signalPipeRead, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) (void)ch->trySend(static_cast<unsigned char>(buf[i]));
  }
}

void feedInterrupts(const std::shared_ptr<Channel<int>>& ch) {
  if (!isProcessChannel(ch)) return;
  std::call_once(feeding, [ch] {
    // Detached: it lives as long as the process, blocked on the pipe.
    std::thread([ch, fd = signalPipeRead] {
      char buf[64];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) (void)ch->trySend(static_cast<unsigned char>(buf[i]));
      }
    }).detach();
    handleInterrupts(false);
  });
}

std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {nullptr, {}};
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  signalPipeWrite = p[1];
  signalPipeRead = p[0];
  auto ch = std::make_shared<Channel<int>>(1);
  // Never freed: the handler and the feeder outlive every owner.
  processChannel = new std::shared_ptr<Channel<int>>(ch);
  handleInterrupts(true);
  catchEndSignals();
  auto release = [] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    handBackEndSignals();
  };
  return {ch, release};
}

}  // namespace kelvo::cli::core
