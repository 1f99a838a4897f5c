/*
 * Deals with the surroundings of the process: environment variables, the terminal, programs on
 * PATH and the desktop's browser. readEnv gathers the KELVO_ settings into an Env through a lookup
 * the caller passes in. openBrowser checks the scheme, finds the opener with lookPath and starts
 * it detached, so the command can go on or end without it.
 */
#include "internal/cli/env.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace kelvo::cli {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable set to nothing comes back as an empty string and not as nullopt, so callers can
  // tell the two apart.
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
      {"CONFIG", &Env::Config},
  };
  // Every field is text, so any value the environment can hold is taken.
  for (const Field& f : fields) {
    if (auto v = lookup("KELVO_" + std::string(f.tag))) env.*f.field = std::move(*v);
  }
  return env;
}

bool isTerminal(int fd) { return fd >= 0 && ::isatty(fd) == 1; }

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // stat follows symbolic links, so a link to a program counts. Directories carry execute bits
  // too, which is why the regular-file test must stay.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error notFound(const std::string& name) {
  return errorf("exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  // A name with a slash is taken as a path, and PATH is not searched.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return fail(errorf("exec: \"{}\": {}", name, std::strerror(errno)));
  }
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv == nullptr ? "" : pathEnv;
  while (true) {
    std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // A program found through a relative entry would change with the working
    // directory; Go refuses it and so do we.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    // Tested after the entry is tried, so the last entry, which has no colon behind it, is
    // searched too.
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(notFound(name));
}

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
      const char* argv[] = {opener->c_str(), url.c_str(), nullptr};
      ::execve(opener->c_str(), const_cast<char* const*>(argv), environ);
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  // Waits for the first child alone, which exits right after its own fork. A signal can cut the
  // wait short, hence the retry.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(errorf("fork/exec {}: could not start", *opener));
  }
  return {};
}

}  // namespace kelvo::cli
