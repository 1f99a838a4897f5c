#include "internal/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/file_impl.h"
#include "internal/codec/path.h"

namespace kelvo {
namespace {

// The final target of a chain of symlinks (the path itself when it is none).
std::string followLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return path;
    target.resize(static_cast<std::size_t>(n));
    // Relative to the link's directory as written: cleaning ".." across a
    // linked directory would name another file than the system reads.
    path = (!target.empty() && target[0] == '/') ? target : std::string(codec::pathSplit(path).first) + target;
  }
  return path;
}

}  // namespace

// Go's os.MkdirAll: the parent is the path as written up to its last
// element (never cleaned, so "a/../b" makes a first, as the system reads
// it), made first; a directory that exists, or appears meanwhile, is fine.
// With tightenCreated every directory made is set to 0700 whatever the umask.
Status detail::mkdirAllWith(const std::string& path, mode_t perm, bool tightenCreated) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto s = mkdirAllWith(path.substr(0, j - 1), perm, tightenCreated); !s) return s;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, err));
  }
  // The umask may have taken bits away; 0700 is what the directory holds.
  if (tightenCreated && chmod(path.c_str(), 0700) != 0) return fail(pathError("chmod", path, errno));
  return {};
}

Status detail::tighten(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return fail(pathError("stat", dir, errno));
  if ((st.st_mode & 07777) == 0700) return {};
  if (chmod(dir.c_str(), 0700) != 0) return fail(pathError("chmod", dir, errno));
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(pathError("open", path, errno));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(out));
}

Status writePrivateFile(const std::string& path, std::string_view data, const std::string& root) {
  std::string target = followLinks(path);
  if (auto s = makePrivateDirs(codec::pathDir(target), root); !s) return s;

  // Beside the target as the system reads its name, so the rename stays in
  // one directory.
  auto [beside, base] = codec::pathSplit(target);
  std::string tmp = std::string(beside) + "." + std::string(base) + ".tmp-XXXXXX";
  std::string dir = beside.empty() ? "." : std::string(beside);
  int fd = mkstemp(tmp.data());  // mode 0600 from the start: the content is never readable by others
  if (fd < 0) return fail(pathError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return fail(pathError(op, path, err));
  };
  if (fchmod(fd, 0600) != 0) return abandon("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("write", errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(pathError("write", path, err));
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return fail(pathError("rename", path, err));
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

Result<TempFile> createTempFile(const std::string& prefix, const std::string& suffix) {
  std::string name = prefix + "XXXXXX" + suffix;
  int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(pathError("createtemp", prefix + "*" + suffix, errno));
  return TempFile{fd, std::move(name)};
}

void removeStaleTemporaries(const std::string& path) {
  std::string target = followLinks(path);
  auto [beside, base] = codec::pathSplit(target);
  std::string dir = beside.empty() ? "." : std::string(beside);
  std::string prefix = "." + std::string(base) + ".tmp-";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // mkstemp's six letters and digits, and nothing else.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string_view suffix = name.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      continue;
    }
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

std::string detail::parentDir(const std::string& path) { return codec::pathDir(path); }

Result<bool> detail::createLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return fail(pathError("open", path, errno));
}

void detail::removeLockFile(const std::string& path) { (void)unlink(path.c_str()); }

}  // namespace kelvo
