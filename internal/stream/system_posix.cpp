/*
 * Blocking TCP calls over POSIX sockets. Descriptors are close-on-exec from the very call that
 * makes them, leaving no gap in which another thread's fork and exec could inherit one.
 */
#include "internal/stream/system.h"

#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

namespace kelvo::stream::sys {

int listenOn(int family, const sockaddr* a, int len, std::string& why) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restarted program bind the port while its old connections still sit in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, a, static_cast<socklen_t>(len)) != 0 || ::listen(fd, 128) != 0) {
    // Read before close(), which may overwrite errno.
    why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int acceptFrom(int l, bool& again) {
  int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    again = errno == EINTR || errno == ECONNABORTED || errno == EAGAIN;
    return -1;
  }
  int nodelay = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return c;
}

std::size_t receiveSome(int s, char* to, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(s, to, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}

bool sendAll(int s, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error here, not a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelvo::stream::sys
