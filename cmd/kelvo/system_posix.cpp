/*
 * Prepares the process through POSIX calls on its limits, descriptors and signals.
 */
#include "cmd/kelvo/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/base/tempfiles.h"

namespace kelvo::program {

// As ssh-agent does, the hard limit goes too, so nothing raises it again.
void writeNoCoreFiles() {
  struct rlimit none {};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

void reopenClosedStandardStreams() {
  // open returns the lowest free descriptor, so going upwards normally fills the closed one
  // directly; otherwise dup2 moves it there.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) continue;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

void removeTempFilesOnEndingSignals() { removeTempFilesOnSignals({SIGTERM, SIGHUP}); }

// With argc 0 both ends are argv, which gives an empty list.
std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace kelvo::program
