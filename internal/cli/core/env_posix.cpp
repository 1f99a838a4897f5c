#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/cli/core/env.h"
#include "internal/cli/core/env_impl.h"

extern char** environ;

namespace kelvo::cli::core {

// As Go's os.UserHomeDir: $HOME only, no fallback to the password file.
std::string systemHome() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

bool namesAPath(std::string_view name) { return name.find('/') != std::string_view::npos; }

namespace {

// Closes every descriptor from first up, between fork and exec (only
// async-signal-safe calls); without close_range (Linux before 5.9) each one
// up to the descriptor limit.
void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit rl {};
  rlim_t last = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? rl.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace

Status openBrowser(const std::string& url) {
  if (auto st = detail::refuseOtherSchemes(url); !st) return st;
  auto opener = lookPath("xdg-open");
  if (!opener) return fail(opener.error());
  // Double fork: the opener is re-parented to init, so it never lingers as
  // a zombie of ours and we never wait for it.
  pid_t child = ::fork();
  if (child < 0) return fail(errorf("fork/exec {}: {}", *opener, std::strerror(errno)));
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // The browser outlives us: it must not hold our sockets and files
      // (the return page's listener, the API connection) for its lifetime.
      closeFrom(3);
      const char* argv[] = {opener->c_str(), url.c_str(), nullptr};
      ::execve(opener->c_str(), const_cast<char* const*>(argv), environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(errorf("fork/exec {}: could not start", *opener));
  }
  return {};
}

}  // namespace kelvo::cli::core
