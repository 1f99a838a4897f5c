#include "internal/term/term.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kelvo::term {

namespace {

// What the signal handlers read: set before they are installed, cleared
// after they are gone.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
int g_rawFd = -1;
termios g_saved{};
std::atomic<bool> g_raw{false};
struct sigaction g_before[3];
bool g_installed[3] = {false, false, false};
std::mutex g_rawMu;

int endSignalIndex(int sig) {
  for (int i = 0; i < 3; ++i) {
    if (kEndSignals[i] == sig) return i;
  }
  return -1;
}

// The terminal back as it was, then the signal's earlier handling for a
// second delivery of the same signal, which comes once this handler returns
// (the signal is blocked while it runs). Only async-signal-safe calls.
void onEndSignal(int sig) {
  if (g_raw.exchange(false)) ::tcsetattr(g_rawFd, TCSANOW, &g_saved);
  int i = endSignalIndex(sig);
  if (i >= 0) ::sigaction(sig, &g_before[i], nullptr);
  ::raise(sig);
}

// The SIGWINCH pipe: the handler writes a byte for every change.
int g_winch[2] = {-1, -1};
struct sigaction g_winchBefore;
std::atomic<bool> g_winchActive{false};

void onWinch(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(g_winch[1], &b, 1);
  errno = saved;
}

}  // namespace

bool isTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

Result<Size> getSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail(errorf("get terminal size: {}", std::strerror(errno)));
  return Size{ws.ws_col, ws.ws_row};
}

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd) {
  std::lock_guard lk(g_rawMu);
  if (g_raw) return fail(errorf("make terminal raw: a terminal is raw already"));
  termios before{};
  if (::tcgetattr(fd, &before) != 0) return fail(errorf("make terminal raw: {}", std::strerror(errno)));
  termios raw = before;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_rawFd = fd;
  g_saved = before;
  g_raw = true;
  for (int i = 0; i < 3; ++i) {
    struct sigaction old {};
    g_installed[i] = false;
    if (::sigaction(kEndSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    g_before[i] = old;
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : kEndSignals) sigaddset(&sa.sa_mask, s);
    ::sigaction(kEndSignals[i], &sa, nullptr);
    g_installed[i] = true;
  }
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    g_raw = false;
    for (int i = 0; i < 3; ++i) {
      if (g_installed[i]) ::sigaction(kEndSignals[i], &g_before[i], nullptr);
      g_installed[i] = false;
    }
    return fail(errorf("make terminal raw: {}", std::strerror(e)));
  }
  return std::unique_ptr<RawMode>(new RawMode(fd));
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
  std::lock_guard lk(g_rawMu);
  if (restored_) return;
  restored_ = true;
  // The settings first, then the handlers: a signal in between finds the
  // terminal restored already and only passes itself on.
  if (g_raw.exchange(false)) ::tcsetattr(fd_, TCSANOW, &g_saved);
  for (int i = 0; i < 3; ++i) {
    if (g_installed[i]) ::sigaction(kEndSignals[i], &g_before[i], nullptr);
    g_installed[i] = false;
  }
}

Result<std::unique_ptr<SizeMonitor>> SizeMonitor::start(int fd) {
  if (g_winchActive.exchange(true)) return fail(errorf("watch terminal size: a monitor runs already"));
  auto m = std::unique_ptr<SizeMonitor>(new SizeMonitor(fd));
  if (g_winch[0] < 0 && ::pipe2(g_winch, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_winchActive = false;
    return fail(errorf("watch terminal size: {}", std::strerror(errno)));
  }
  if (::pipe2(m->stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_winchActive = false;
    return fail(errorf("watch terminal size: {}", std::strerror(errno)));
  }
  // Changes from before this monitor are old news.
  char drain[64];
  while (::read(g_winch[0], drain, sizeof drain) > 0) {
  }
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGWINCH, &sa, &g_winchBefore);
  return m;
}

SizeMonitor::~SizeMonitor() {
  ::sigaction(SIGWINCH, &g_winchBefore, nullptr);
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
  g_winchActive = false;
}

bool SizeMonitor::awaitChange() {
  for (;;) {
    pollfd p[2] = {{g_winch[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return false;
    char drain[64];
    while (::read(g_winch[0], drain, sizeof drain) > 0) {
    }
    return true;
  }
}

void SizeMonitor::stop() {
  char b = 1;
  (void)!::write(stop_[1], &b, 1);
}

}  // namespace kelvo::term
