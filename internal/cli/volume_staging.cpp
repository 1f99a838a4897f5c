// The staging directories of the volume commands and their locks: a command
// holds its directory by a lock on a file inside it for as long as it runs,
// so the next command can tell what a killed run left behind (no one holds
// it) from what a live one uses.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/cli/volume.h"
#include "internal/codec/path.h"

namespace kelvo::cli {

namespace {

constexpr std::string_view kStagingPrefix = "kelvo-volume-";
constexpr std::size_t kStagingSuffix = 6;  // mkdtemp's XXXXXX
constexpr const char* kLockName = "lock";

bool isStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + kStagingSuffix) return false;
  for (char c : name.substr(kStagingPrefix.size())) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// The lock file of the directory dirfd, made when missing, locked
// exclusively (waiting for it, or not); -1 with errno when it cannot be
// had. A sweep may have removed the directory while we waited: the lock
// counts only while the name still leads to the file locked (else ENOENT).
int lockIn(int dirfd, bool wait) {
  int fd = ::openat(dirfd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  struct stat held, named;
  if (rc == 0 && (::fstat(fd, &held) != 0 || ::fstatat(dirfd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                  held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    rc = -1;
    errno = ENOENT;
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Removes the held directory name of parent: everything in it but the lock
// first, then the lock, then the directory, so that a sweep meanwhile finds
// it held.
Status removeHeld(const rootdir::Root& parent, const std::string& name) {
  auto dir = parent.openRoot(name);
  if (!dir) return fail(dir.error());
  auto entries = dir->readDir(".");
  if (!entries) return fail(entries.error());
  for (const rootdir::FileInfo& e : *entries) {
    if (e.name == kLockName) continue;
    if (auto st = dir->removeAll(e.name); !st) return st;
  }
  (void)dir->remove(kLockName);
  return parent.remove(name);
}

}  // namespace

void sweepStagingDirs() {
  std::string tmp = tempDir();
  auto parent = rootdir::Root::open(tmp);
  if (!parent) return;
  int tmpfd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tmpfd < 0) return;
  DIR* d = ::fdopendir(::dup(tmpfd));
  if (d == nullptr) {
    ::close(tmpfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (isStagingName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // Only our own directories; a link by that name is never followed.
    int dirfd = ::openat(tmpfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) continue;
    struct stat st;
    int lock = ::fstat(dirfd, &st) == 0 && st.st_uid == ::geteuid() ? lockIn(dirfd, false) : -1;
    ::close(dirfd);
    if (lock < 0) continue;
    (void)removeHeld(*parent, name);
    ::close(lock);
  }
  ::close(tmpfd);
}

Result<std::unique_ptr<stagingDir>> stagingDir::make() {
  sweepStagingDirs();
  for (int tries = 0;; ++tries) {
    std::string tmpl = tempDir() + "/" + std::string(kStagingPrefix) + std::string(kStagingSuffix, 'X');
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(pathError("mkdirtemp", tmpl, errno));
    int dirfd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int lock = dirfd >= 0 ? lockIn(dirfd, true) : -1;
    int e = errno;
    if (dirfd >= 0) ::close(dirfd);
    if (lock >= 0) return std::unique_ptr<stagingDir>(new stagingDir(tmpl, lock));
    // Lost to another command's sweep, which removes it: make another.
    if (e == ENOENT && tries < 100) continue;
    if (auto parent = rootdir::Root::open(codec::pathDir(tmpl))) (void)parent->removeAll(codec::pathBase(tmpl));
    return fail(pathError("lock", tmpl + "/" + kLockName, e));
  }
}

stagingDir::~stagingDir() {
  if (auto parent = rootdir::Root::open(codec::pathDir(path_))) (void)removeHeld(*parent, codec::pathBase(path_));
  ::close(lock_);
}

}  // namespace kelvo::cli
