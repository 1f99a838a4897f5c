/*
 * Creates a filled temporary file and renames it over its target with POSIX calls, so that a
 * reader of the target sees the old content or the new, not a part. writeTemp picks the permission
 * bits and leaves the work to writeTempWith, whose path the caller hands to renameOver. The prefix
 * must lie on the target's file system, as rename does not cross to another.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/mcp/install.h"
#include "internal/mcp/install_impl.h"

namespace kelvo::mcp {

namespace {

// A repeated suffix does no harm: writeTempWith refuses a taken name and draws again.
std::string randomSuffix() {
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(alphabet[b % 36]);
  return out;
}

// Setting fd to -1 hands the closing back to the owner, which keeps a descriptor from being closed
// twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than offered, so what it took is dropped and the rest offered again.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file PREFIX* holding data with mode perm, flushed to disk; its
// path.
Result<std::string> writeTempWith(const std::string& prefix, std::string_view data, mode_t perm) {
  for (int tries = 0;; ++tries) {
    std::string tmp = prefix + randomSuffix();
    // The file starts at 0600 and gets perm only once it is filled; fchmod, unlike the mode given
    // here, is not cut by the umask.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST && tries < 100) continue;
      return fail(pathError("open", tmp, errno));
    }
    FdCloser closer{fd};
    Status st = writeAll(fd, data, tmp);
    if (st && ::fchmod(fd, perm) != 0) st = fail(pathError("chmod", tmp, errno));
    // Flushed before any rename, so that a crash does not leave the final name on content that
    // never reached the disk.
    if (st && ::fsync(fd) != 0) st = fail(pathError("sync", tmp, errno));
    closer.fd = -1;
    if (::close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
    if (!st) {
      ::unlink(tmp.c_str());
      return fail(st.error());
    }
    return tmp;
  }
}

}  // namespace

Result<detail::Kind> detail::kindAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Kind::none;
    return fail(pathError("lstat", path, errno));
  }
  return S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

Result<std::string> detail::writeTemp(const std::string& prefix, std::string_view data, const std::string& like) {
  mode_t perm = 0600;
  struct stat st;
  // When like cannot be inspected, perm stays 0600.
  if (!like.empty() && ::lstat(like.c_str(), &st) == 0) perm = st.st_mode & 07777;
  return writeTempWith(prefix, data, perm);
}

Status detail::renameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(pathError("rename", to, errno));
  return {};
}

void detail::removeFile(const std::string& path) { ::unlink(path.c_str()); }

std::string programPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the length comes from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "kelvo";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kelvo::mcp
