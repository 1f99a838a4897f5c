/*
 * Opens files and directories through POSIX calls and reports what they are from their stat data.
 * A directory is held as a DIR stream behind an opaque handle, and its children are reached
 * relative to that stream's descriptor, not by a path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/archive/system.h"

namespace kelvo::archive::sys {
namespace {

DIR* dirOf(void* handle) { return static_cast<DIR*>(handle); }

// Inode numbers are unique only within one file system, so the device number goes with them.
DirIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Takes ownership of fd: closedir on the returned stream closes it too. A negative fd must come
// straight from the failed call, as that call's errno is read here.
Result<DIR*> opened(int fd, const std::string& shown) {
  if (fd < 0) return fail(newError(osErrorText("open", shown, errno)));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return fail(newError(osErrorText("open", shown, e)));
  }
  return d;
}

Dir::Kind kindOf(unsigned char type) {
  switch (type) {
    case DT_DIR: return Dir::Kind::directory;
    case DT_REG: return Dir::Kind::regular;
    case DT_UNKNOWN: return Dir::Kind::unknown;
    default: return Dir::Kind::other;
  }
}

}  // namespace

int openRead(const std::string& path, bool noFollow) {
  // O_NONBLOCK lets a FIFO without a writer open at once; O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0));
}

bool fileStatus(int fd, FileStatus& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // The mask drops the set-id and sticky bits.
  out = {S_ISREG(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 0777), static_cast<std::uint64_t>(st.st_size)};
  return true;
}

std::optional<DirIdentity> dirIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return identityOf(st);
}

Result<Dir> Dir::open(const std::string& path, const std::string& shown) {
  auto d = opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), shown);
  if (!d) return fail(d.error());
  return Dir(*d, {});
}

Result<Dir> Dir::openChild(const Dir& parent, const std::string& name, const std::string& shown) {
  // Starting from the parent's descriptor keeps the lookup in the directory already opened, even
  // if its path has since been renamed or replaced.
  int fd = ::openat(::dirfd(dirOf(parent.handle_)), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  auto d = opened(fd, shown);
  if (!d) return fail(d.error());
  return Dir(*d, {});
}

Dir::~Dir() {
  if (handle_ != nullptr) ::closedir(dirOf(handle_));
}

Result<std::vector<Dir::Child>> Dir::children(const std::string& shown) const {
  std::vector<Child> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    dirent* de = ::readdir(dirOf(handle_));
    if (de == nullptr) {
      if (errno != 0) return fail(newError(osErrorText("readdirent", shown, errno)));
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(Child{std::string(name), kindOf(de->d_type)});
  }
  return out;
}

Result<Dir::Kind> Dir::kind(const std::string& name, const std::string& shown) const {
  struct stat st;
  if (::fstatat(::dirfd(dirOf(handle_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(newError(osErrorText("lstat", shown, errno)));
  }
  return S_ISDIR(st.st_mode) ? Kind::directory : S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

std::optional<DirIdentity> Dir::identity(const std::string& name) const {
  struct stat st;
  if (::fstatat(::dirfd(dirOf(handle_)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return identityOf(st);
}

}  // namespace kelvo::archive::sys
