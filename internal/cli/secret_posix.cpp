// The hidden line read from a terminal through termios, woken by the
// run context's end through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <openssl/crypto.h>

#include "internal/cli/secret.h"

namespace kelvo::cli {
namespace {

// Closes both ends of a pipe on every return.
struct selfPipe {
  int fds[2] = {-1, -1};
  ~selfPipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

Result<secretBuffer> readHiddenLine(const Context& ctx, int fd, std::size_t max, std::string label) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  // Echo comes back on every road out, a Ctrl+C included.
  struct restore {
    int fd;
    const termios& t;
    ~restore() { ::tcsetattr(fd, TCSANOW, &t); }
  } restorer{fd, saved};

  // The run context's end (Ctrl+C) wakes the wait through a pipe.
  selfPipe wake;
  if (::pipe2(wake.fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errorf("read the terminal: {}", std::strerror(errno)));
  int wakeWrite = wake.fds[1];
  auto stop = ctx.afterFunc([wakeWrite] {
    char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  });
  struct unregister {
    std::function<bool()>& f;
    ~unregister() { f(); }
  } unreg{stop};

  secretBuffer line(std::move(label), std::min<std::size_t>(max, 256));
  char buf[256];
  for (;;) {
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
    int n = ::poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errorf("read the terminal: {}", std::strerror(errno)));
    }
    if (pfds[1].revents != 0 || ctx.done()) {
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(ctx.cause().value_or(canceledError()));
    }
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      OPENSSL_cleanse(buf, sizeof buf);
      return fail(errorf("read the terminal: {}", std::strerror(errno)));
    }
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    auto nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (line.size() < max) line.append(part.substr(0, max - line.size()));
    if (nl != std::string_view::npos) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  // A terminal in raw-ish modes may end the line with CR.
  if (!line.empty() && line.view().back() == '\r') line.truncate(line.size() - 1);
  return line;
}

}  // namespace kelvo::cli
