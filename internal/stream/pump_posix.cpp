/*
 * Makes a blocking wait on a descriptor interruptible by polling a pipe beside it. The byte stop
 * writes is not read back, so later waits also return false.
 */
#include "internal/stream/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::stream {

StopPipe::StopPipe() {
  // Without a pipe, stop does nothing and waits watch fd alone.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

StopPipe::~StopPipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void StopPipe::stop() {
  if (fds_[1] < 0) return;
  char b = 1;
  (void)!::write(fds_[1], &b, 1);
}

bool StopPipe::stopped() const {
  pollfd p{fds_[0], POLLIN, 0};
  return fds_[0] >= 0 && ::poll(&p, 1, 0) == 1;
}

bool StopPipe::waitReadable(int fd) const {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {fds_[0], POLLIN, 0}};
    int n = ::poll(p, fds_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // the read that follows reports the fault
    }
    // Tested first, so a stop wins over input that is ready too.
    if (fds_[0] >= 0 && p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Sockets are descriptors as any other.
bool StopPipe::waitSocket(int s) const { return waitReadable(s); }

}  // namespace kelvo::stream
