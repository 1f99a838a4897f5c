/*
 * Finds the protected homes, resolves paths and identifies files with POSIX calls, giving two
 * independent checks on a local file. By name, resolved and within tell whether a path leads into
 * a protected directory. By identity, ProtectedFiles::of records device and inode of the files
 * there, and refuse looks up an open descriptor among them, which also catches a hard link that no
 * path comparison can see. The descriptor comes from openRegular or another open, so refuse must
 * run before its content is used.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/codec/path.h"
#include "internal/mcp/localfiles.h"
#include "internal/mcp/localfiles_impl.h"

namespace kelvo::mcp {

namespace {

// This user's home directory in the password database; "" when it has none.
std::string passwordHome() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give no hint and return -1; the buffer then starts at 16384 bytes and can double
  // six times to reach 1 MiB.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
  // pw_dir points into buf, so it is copied into the returned string before buf goes away.
  return found->pw_dir;
}

}  // namespace

bool detail::within(std::string_view path, std::string_view dir) {
  // The slash after the prefix keeps a sibling out: /home/u/.ssh2 begins with /home/u/.ssh but
  // does not lie in it.
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

// The path with every symbolic link resolved: a link at its end followed
// even when it dangles (a write could create its target), then the longest
// part that exists resolved by the system and the rest as written.
std::string detail::resolved(const std::string& abs) {
  std::string head = abs;
  // The bound ends a cycle of links, which would otherwise be followed forever.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(head.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    ssize_t n = ::readlink(head.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    std::string t(target, static_cast<std::size_t>(n));
    // A relative target counts from the link's own directory: ../c in the link /a/b/l means /a/c.
    head = t.front() == '/' ? codec::pathClean(t) : codec::pathJoin(codec::pathDir(head), t);
  }
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    // realpath fails unless the whole path exists, so names move from head to tail until it
    // succeeds. If only /a exists, /a/x/y fails twice, then x/y is put behind the resolved /a.
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (tail.empty()) return out;
      // The root already ends in a slash, and a second one would break the prefix test of within.
      return out == "/" ? "/" + tail : out + "/" + tail;
    }
    auto [dir, name] = codec::pathSplit(head);
    if (dir.empty() || head == "/") return head;
    tail = tail.empty() ? std::string(name) : std::string(name) + "/" + tail;
    head = codec::pathDir(head);
  }
}

std::vector<std::string> detail::protectedHomes(const Registry& r) {
  const char* env = std::getenv("HOME");
  const bool envHome = env != nullptr && *env != '\0';
  std::vector<std::string> homes;
  homes.push_back(!r.Home.empty() ? r.Home : envHome ? env : ".");
  // Applies even when r.Home is set. Both may name the same home; protectedDirs drops the
  // duplicates.
  if (!envHome) {
    if (std::string h = passwordHome(); !h.empty()) homes.push_back(std::move(h));
  }
  return homes;
}

std::string detail::joinPath(const std::string& base, std::string_view name) {
  return codec::pathClean(base + "/" + std::string(name));
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return codec::pathClean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail(pathError("getwd", ".", errno));
  return codec::pathClean(std::string(buf) + "/" + std::string(path));
}

std::pair<std::string, std::string> splitPath(const std::string& abs) {
  return {codec::pathDir(abs), std::string(codec::pathSplit(abs).second)};
}

bool nameTaken(const std::string& abs) {
  struct stat st;
  return ::lstat(abs.c_str(), &st) == 0;
}

bool isDirectory(const std::string& abs) {
  struct stat st;
  return ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<LocalFile> openRegular(const std::string& abs, const std::string& shown) {
  // Without blocking, so that a FIFO is refused instead of waited on.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(pathError("open", shown, errno));
  // Asked of the descriptor, not the path, so the file judged is the one that will be read even if
  // the name changes hands meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("{} is not a regular file", shown));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return LocalFile{fd, static_cast<std::int64_t>(st.st_size)};
}

ProtectedFiles ProtectedFiles::of(const Registry& r) {
  namespace fs = std::filesystem;
  ProtectedFiles out;
  for (const std::string& dir : protectedDirs(r)) {
    std::error_code ec;
    // Directory links are not entered: what they lead to is not in here.
    fs::recursive_directory_iterator it(detail::resolved(dir), fs::directory_options::skip_permission_denied, ec);
    // A directory that does not exist sets ec at once and adds nothing.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // A file with several names keeps the path found first, which is the one refuse reports.
      out.files_.try_emplace({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)},
                             it->path().string());
    }
  }
  return out;
}

Status ProtectedFiles::refuse(const std::string& abs, int fd) const {
  struct stat st;
  // A descriptor that cannot be inspected is an error, not a pass.
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", abs, errno));
  // Inode numbers repeat across file systems, so the device belongs to the key.
  auto it = files_.find({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)});
  if (it == files_.end()) return {};
  return fail(errorf("{} is the same file as {}, which holds this machine's credentials and keys; the MCP tools do not "
                     "read or write there",
                     abs, it->second));
}

}  // namespace kelvo::mcp
