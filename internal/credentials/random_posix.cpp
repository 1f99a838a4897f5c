/*
 * Fills a buffer with random bytes from getrandom, calling it until the buffer is full.
 */
#include "internal/credentials/credentials.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kelvo::credentials {

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(errorf("reading the system's random generator: {}", std::strerror(errno)));
    }
    // The call may return fewer bytes than asked for.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kelvo::credentials
