#include "internal/cli/core/env.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/cli/core/app.h"
#include "internal/proc/proc.h"
#include "internal/transport/urlparts.h"

extern char** environ;

namespace kelvo::cli::core {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<Env> readEnv(const EnvLookup& lookup) {
  Env env;
  struct Field {
    std::string_view tag;
    std::string Env::*field;
  };
  static constexpr Field fields[] = {
      {"API_KEY", &Env::APIKey}, {"API_URL", &Env::APIURL},   {"BASE_URL", &Env::BaseURL},
      {"ORG", &Env::Org},        {"PROJECT", &Env::Project}, {"CONTEXT", &Env::Context},
      {"CONFIG", &Env::Config},  {"REPOSITORY_PASSWORD_LABEL", &Env::RepositoryPasswordLabel},
      {"OBJECT_STORE_STALL_TIMEOUT", &Env::ObjectStoreStallTimeout},
  };
  // Every field is text, so any value the environment can hold is taken.
  for (const Field& f : fields) {
    if (auto v = lookup("KELVO_" + std::string(f.tag))) env.*f.field = std::move(*v);
  }
  env.Lookup = lookup;
  return env;
}

std::optional<std::string> Env::lookup(const std::string& name) const {
  if (!Lookup) return std::nullopt;
  return Lookup(name);
}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }


// Go's rules: a name with a slash is taken as it is; PATH entries that are
// not absolute are skipped, so the working directory never decides.
Result<std::string> lookPath(const std::string& name) { return proc::findProgram(name); }

bool isWebURL(std::string_view url) {
  transport::URLParts u;
  if (!transport::splitURL(url, u) || u.host.empty()) return false;
  return u.scheme == "http" || u.scheme == "https";
}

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
  std::string_view u = url;
  auto hasScheme = [&](std::string_view scheme) {
    if (u.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(u[i])) != scheme[i]) return false;
    }
    return true;
  };
  if (!hasScheme("http://") && !hasScheme("https://")) {
    return fail(errorf("refusing to open {}: only http and https URLs are opened", url));
  }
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
