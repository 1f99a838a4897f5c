// An input with a file descriptor is polled together with a pipe that the
// end of the context writes to.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/mcp/input.h"

namespace kelvo::mcp {

struct InputReader::State {
  int wake[2] = {-1, -1};
};

InputReader::InputReader(std::shared_ptr<Reader> in, const Context& ctx)
    : in_(std::move(in)), s_(std::make_shared<State>()) {
  if (in_->fd() >= 0 && ::pipe(s_->wake) == 0) {
    int w = s_->wake[1];
    unregister_ = ctx.afterFunc([w] { (void)!::write(w, "x", 1); });
  }
}

InputReader::~InputReader() {
  if (unregister_) unregister_();
  for (int fd : s_->wake) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::optional<std::size_t>> InputReader::read(const Context&, char* buf, std::size_t n) {
  if (s_->wake[0] >= 0) {
    for (;;) {
      pollfd fds[2] = {{in_->fd(), POLLIN, 0}, {s_->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errorf("read standard input: {}", std::strerror(errno)));
      }
      if (fds[1].revents != 0) return std::optional<std::size_t>();  // ctx ended
      break;
    }
  }
  auto got = in_->read(buf, n);
  if (!got) return fail(got.error());
  return std::optional<std::size_t>(*got);
}

}  // namespace kelvo::mcp
