/*
 * Implements the file, lock and process helpers of the system layer with POSIX calls, mostly one
 * call deep and leaving errno for the caller. Locking has the real logic: lockIn opens the
 * directory, checks its owner on request and passes that descriptor to lockAt, so the check and
 * the lock file concern the same directory. The lock lives in the returned descriptor and ends
 * when unlock closes it.
 */
#include "internal/cli/system/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/base/file.h"

namespace kelvo::cli::system {

const char* const kFallbackEditor = "vi";

std::string slashPath(std::string_view path) { return std::string(path); }

std::string childPath(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int createFile(const std::string& path, mode_t mode, bool truncate) {
  // With truncate an existing file is emptied and keeps its mode; otherwise O_EXCL makes an
  // existing path fail with EEXIST. The mode applies only to a file made here and is cut by the
  // umask.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_EXCL), mode);
}

bool setMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0; }

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

bool makeDir(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0; }

bool statPath(const std::string& path, bool followLinks, PathInfo& out) {
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return false;
  out.dir = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  out.mode = st.st_mode;
  out.size = st.st_size;
  return true;
}

// mkdtemp rewrites the trailing XXXXXX of templ in place, so on success the caller's string holds
// the real name.
bool makeTempDir(std::string& templ) { return ::mkdtemp(templ.data()) != nullptr; }

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

namespace {

// The lock file name of the directory dirfd, made when missing, locked
// exclusively (waiting for it, or not); -1 with errno when it cannot be
// had. A sweep may have removed the directory while we waited: the lock
// counts only while the name still leads to the file locked (else ENOENT).
int lockAt(int dirfd, const char* name, bool wait) {
  int fd = ::openat(dirfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int rc;
  // A signal can interrupt the wait, so EINTR tries again; without wait a held lock ends the loop
  // with EWOULDBLOCK.
  while ((rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  struct stat held, named;
  if (rc == 0 && (::fstat(fd, &held) != 0 || ::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                  held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    rc = -1;
    errno = ENOENT;
  }
  if (rc != 0) {
    // close may change errno, so the reason is kept across it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

lockHandle lockIn(const std::string& dir, const char* name, bool wait, bool ownOnly) {
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return kNoLock;
  struct stat st;
  int lock = -1;
  if (!ownOnly || (::fstat(dirfd, &st) == 0 && st.st_uid == ::geteuid())) {
    lock = lockAt(dirfd, name, wait);
  } else {
    errno = EPERM;
  }
  int e = errno;
  ::close(dirfd);
  errno = e;
  return lock < 0 ? kNoLock : lock;
}

void unlock(lockHandle lock) {
  if (lock != kNoLock) ::close(static_cast<int>(lock));
}

std::string hostName() {
  char host[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when a long name is cut.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the count it returns.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kelvo::cli::system
