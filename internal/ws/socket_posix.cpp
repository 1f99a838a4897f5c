/*
 * Runs one non-blocking descriptor through recv, sendmsg and poll, turning each result and errno
 * into an Outcome or a Wait. A receive or send that returns kWouldBlock is the cue to call wait,
 * and kReady the cue to try again. wake writes to an eventfd that nothing reads, so it stays
 * readable and later waits return kWoken at once.
 */
#include "internal/ws/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kelvo::ws::detail {

namespace {

SocketIO::Outcome failed(int err) {
  return {SocketIO::Outcome::kFailed, 0, std::system_category().message(err)};
}

}  // namespace

bool socketsLeaveAsio() { return true; }

// The wake-up is an eventfd.
SocketIO::SocketIO(int fd, bool owned) : fd_(fd), owned_(owned) {
  // F_SETFL replaces the whole set of flags, so the current ones are read first and kept.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SocketIO::~SocketIO() {
  if (wake_ >= 0) ::close(wake_);
  if (owned_) ::close(fd_);
}

bool SocketIO::canWake() const { return wake_ >= 0; }

SocketIO::Outcome SocketIO::receive(char* to, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, to, n, 0);
    if (r > 0) return {Outcome::kMoved, static_cast<std::size_t>(r), {}};
    // A reset counts as the end, like an orderly close. n must be above 0: a recv of zero bytes
    // also returns 0.
    if (r == 0 || errno == ECONNRESET) return {Outcome::kEnd, 0, {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    return {Outcome::kWouldBlock, 0, {}};
  }
}

SocketIO::Outcome SocketIO::send(std::span<const std::string_view> pieces, std::size_t skip) {
  constexpr std::size_t kMax = 8;
  iovec iov[kMax];
  std::size_t count = 0;
  // Pieces past the eighth are left for a later send. With pieces of 10 and 100 bytes and skip 4,
  // the entries are 6 and 100 bytes; skip must not exceed the first piece's size.
  for (std::size_t i = 0; i < pieces.size() && count < kMax; ++i) {
    std::size_t off = i == 0 ? skip : 0;
    iov[count++] = {const_cast<char*>(pieces[i].data()) + off, pieces[i].size() - off};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE instead of giving an error.
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r >= 0) return {Outcome::kMoved, static_cast<std::size_t>(r), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
    return {Outcome::kWouldBlock, 0, {}};
  }
}

std::size_t SocketIO::queued() const {
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) return static_cast<std::size_t>(queued);
  return 0;
}

SocketIO::Wait SocketIO::wait(bool writable, std::string& why) {
  for (;;) {
    // poll ignores a negative descriptor, so without an eventfd the second entry's revents stays
    // 0. The array is rebuilt each round, so an interrupted poll finds zeros and loops.
    pollfd p[2] = {{fd_, static_cast<short>(writable ? POLLOUT : POLLIN), 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno != EINTR) {
      why = std::system_category().message(errno);
      return Wait::kFailed;
    }
    // Checked first, so a wake-up wins over a socket that is ready too.
    if (p[1].revents != 0) return Wait::kWoken;
    // An error or hang-up also counts as ready; the next receive or send reports it.
    if (n > 0) return Wait::kReady;
  }
}

void SocketIO::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void SocketIO::shutdownReceive() { ::shutdown(fd_, SHUT_RD); }
void SocketIO::shutdownSend() { ::shutdown(fd_, SHUT_WR); }
void SocketIO::shutdownBoth() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace kelvo::ws::detail
