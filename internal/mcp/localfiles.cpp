#include "internal/mcp/localfiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/rootdir/rootdir.h"

namespace kelvo::mcp {

namespace {

bool within(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

// The path with every symbolic link resolved: a link at its end followed
// even when it dangles (a write could create its target), then the longest
// part that exists resolved by the system and the rest as written.
std::string resolved(const std::string& abs) {
  std::string head = abs;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(head.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = ::readlink(head.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string t(target, static_cast<std::size_t>(n));
    head = rootdir::cleanPath(t.front() == '/' ? t : head.substr(0, head.rfind('/') + 1) + t);
  }
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (tail.empty()) return out;
      return out == "/" ? "/" + tail : out + "/" + tail;
    }
    auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return head;
    tail = tail.empty() ? head.substr(slash + 1) : head.substr(slash + 1) + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

}  // namespace

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return rootdir::cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(pathError("getwd", ".", errno));
  return rootdir::cleanPath(std::string(buf) + "/" + std::string(path));
}

std::vector<std::string> protectedDirs(const Registry& r) {
  std::string home = r.Home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    home = h != nullptr && *h != '\0' ? h : ".";
  }
  auto abs = absolutePath(home);
  std::string base = abs ? *abs : home;
  return {rootdir::cleanPath(base + "/.kelvo"), rootdir::cleanPath(base + "/.ssh")};
}

Status refuseProtected(const Registry& r, const std::string& abs) {
  const std::string real = resolved(abs);
  for (const std::string& dir : protectedDirs(r)) {
    std::string realDir = resolved(dir);
    for (const std::string* p : {&abs, &real}) {
      if (within(*p, dir) || within(*p, realDir)) {
        return fail(errorf("{} lies in {}, which holds this machine's credentials and keys; the MCP tools do not "
                           "read or write there",
                           abs, dir));
      }
    }
  }
  return {};
}

}  // namespace kelvo::mcp
