/*
 * Carries out the rooted file operations with Linux descriptors and the *at system calls. A name
 * is cleaned and checked, parentOf and openDir turn its directory part into a descriptor, and the
 * operation acts on the last element relative to that descriptor, so a parent swapped afterwards
 * cannot redirect it. With openat2, openFile differs: it hands the kernel the whole clean name.
 * Listing, tree removal and walking read directories through listNames. Descriptors are either
 * owned or borrowed from the Root, and Fd and comparisons with fd_ keep the two apart.
 */
#include "internal/rootdir/rootdir.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/codec/path.h"
#include "internal/rootdir/rootdir_impl.h"

namespace kelvo::rootdir {

namespace {

using detail::escapeErr;
using detail::escapes;
using detail::kMaxLinks;
using detail::pathErr;
using detail::splitPath;

// A descriptor that is closed when it goes unless it is the root's own.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  // The source gives up its number, so its destructor closes nothing and the descriptor has one
  // owner.
  Fd(Fd&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      owned_ = o.owned_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the number to the caller, who must close it if it was owned; the destructor then finds
  // -1.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  void reset() {
    // A borrowed descriptor is only forgotten here. Closing it would take the Root's own directory
    // away from every later operation.
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  bool owned_ = false;
};

// For opening what already exists: the zeroed how leaves mode at 0. openFile makes its own call
// because it has a mode to pass. Returns the descriptor, or a negative value with errno set.
long openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = resolve;
  if (flags & O_CREAT) how.mode = 0;
  long r;
  do {
    r = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Shared by openDir and openFile so that both resolve by one rule. The kernel answers EXDEV for a
// path that would leave the directory, which the callers turn into the escape error, and ELOOP for
// a link.
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Asks the kernel once per process and keeps the answer: -1 is unknown, 0 no, 1 yes. Threads that
// arrive together may each probe, which costs only an extra call.
bool kernelHasOpenat2(int fd) {
  static std::atomic<int> known{-1};
  int k = known.load();
  if (k < 0) {
    long r = openat2(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, kBeneath);
    // ENOSYS is a kernel without the call; EPERM is what a system call filter, as in some
    // containers, may answer instead. Any other failure still shows that the call exists.
    k = (r < 0 && (errno == ENOSYS || errno == EPERM)) ? 0 : 1;
    if (r >= 0) ::close(static_cast<int>(r));
    known.store(k);
  }
  return k == 1;
}

int retryOpenat(int dirfd, const char* name, int flags, mode_t mode) {
  int r;
  do {
    r = ::openat(dirfd, name, flags, mode);
  } while (r < 0 && errno == EINTR);
  return r;
}

// The errno to report for a component that would not open as a directory:
// a link in the way reads as ELOOP, as openat2 reports it.
int componentErrno(int dirfd, const char* comp, int err) {
  if (err != ENOTDIR) return err;
  struct stat st;
  // If the entry cannot be examined, or is no link, the original error stands. It comes in as a
  // parameter because this call may overwrite errno.
  if (::fstatat(dirfd, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

timespec toTimespec(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. For a time 1 ns before
  // the epoch the quotient is 0 and the remainder -1, which becomes tv_sec -1 and tv_nsec
  // 999999999.
  if (rem < 0) {
    rem += 1000000000;
    ts.tv_sec -= 1;
  }
  ts.tv_nsec = rem;
  return ts;
}

FileInfo infoOf(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = st.st_mode;
  fi.size = static_cast<std::int64_t>(st.st_size);
  fi.mtime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

// The names in an open directory (not "." or ".."), sorted by their bytes.
// The descriptor stays open.
Result<std::vector<std::string>> listNames(int dirfd, std::string_view shown) {
  // The directory stream takes over the descriptor it is given and closes it in closedir, so it
  // gets a duplicate. The duplicate shares its read position with dirfd, hence the rewind below:
  // without it a directory read before would list as empty.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(pathErr("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return fail(pathErr("open", shown, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(d);
        return fail(pathErr("readdirent", shown, e));
      }
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Tries to unlink first and treats name as a directory only when that is refused with EISDIR or
// EPERM, so a link is removed itself and never entered. Entries go before their directory. ENOENT
// counts as success at each step, since another process may be removing the same tree. The first
// other failure stops the removal, leaving what remains in place.
Status removeAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return fail(pathErr("unlinkat", shown, errno));
  // O_NOFOLLOW matters if the directory was replaced by a link since the unlink attempt: the open
  // then fails instead of emptying the link's target.
  int sub = retryOpenat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (sub < 0) {
    if (errno == ENOENT) return {};
    return fail(pathErr("openat", shown, errno));
  }
  Fd guard(sub, true);
  auto names = listNames(sub, shown);
  if (!names) return fail(names.error());
  for (const auto& n : *names) {
    // shown grows only for error messages; the removal itself goes by sub and the bare entry name.
    if (auto st = removeAt(sub, n, shown + "/" + n); !st) return st;
  }
  // An entry added after the listing makes this fail with ENOTEMPTY, which is reported rather than
  // retried.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(pathErr("unlinkat", shown, errno));
  }
  return {};
}

}  // namespace

std::string slashSeparated(std::string_view name) { return std::string(name); }

bool linkStaysInside(std::string_view dir, std::string_view target) {
  // For dir "a/b", the target "../../x" joins to "x" and stays inside, while "../../../x" joins to
  // "../x", which validPath refuses.
  return !target.empty() && target[0] != '/' && validPath(codec::pathJoin(dir, target));
}

// File.

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(pathErr("read", name_, errno));
  }
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(pathErr("write", name_, errno));
    }
    // write may take only part of the data: if 4 of 10 bytes go out, the next turn sends the other
    // 6. After an error, the bytes already written stay in the file.
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

Result<FileInfo> File::stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(pathErr("stat", name_, errno));
  // name_ is kept as the caller spelled it, so it is cleaned first: "a/b/" reports "b".
  return infoOf(st, codec::pathBase(codec::pathClean(name_)));
}

Status File::chmod(mode_t perm) const {
  if (::fchmod(fd_, perm) != 0) return fail(pathErr("chmod", name_, errno));
  return {};
}

Status File::chtimes(TimePoint atime, TimePoint mtime) const {
  timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::futimens(fd_, ts) != 0) return fail(pathErr("chtimes", name_, errno));
  return {};
}

Status File::setModified(TimePoint mtime) const {
  // The first element is the access time; UTIME_OMIT tells the kernel to leave it alone, and its
  // tv_sec is ignored.
  timespec ts[2] = {{0, UTIME_OMIT}, toTimespec(mtime)};
  if (::futimens(fd_, ts) != 0) return fail(pathErr("chtimes", name_, errno));
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int r = ::close(fd_);
  // Cleared before the result is looked at, so neither a second close() nor the destructor can
  // close a number that the system may have given to another file.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR.
  if (r != 0 && errno != EINTR) return fail(pathErr("close", name_, errno));
  return {};
}

// Root.

struct Root::Parent {
  // Borrowed when the name is the root or lies directly in it, owned otherwise.
  Fd dir;
  std::string base;  // the final element, "." for the root itself
  // The whole cleaned name; stat() needs its directory part to resolve a relative link target.
  std::string clean;
};

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    dir_ = std::move(o.dir_);
    resolver_ = o.resolver_;
    o.fd_ = -1;
  }
  return *this;
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Root> Root::open(const std::string& dir, Resolver resolver) {
  int fd = retryOpenat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(pathErr("open", dir, errno));
  // Only Auto probes the kernel. A forced Openat2 is taken as given, and without kernel support
  // later operations fail with ENOSYS.
  if (resolver == Resolver::Auto) resolver = kernelHasOpenat2(fd) ? Resolver::Openat2 : Resolver::Walk;
  return Root(fd, dir, resolver);
}

// A descriptor (O_PATH) of the directory `clean`, a cleaned name that does
// not escape; the root's own for ".".
Result<int> Root::openDir(std::string_view op, const std::string& clean, const std::string& shown) const {
  if (clean == ".") return fd_;
  if (resolver_ == Resolver::Openat2) {
    long r = openat2(fd_, clean.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, kBeneath);
    if (r < 0) return fail(errno == EXDEV ? escapeErr(op, shown) : pathErr(op, shown, errno));
    return static_cast<int>(r);
  }
  // Starts from the root's descriptor as borrowed, so the first assignment to cur does not close
  // it. For "a/b" the loop opens a, then b beneath it, and closes a when cur moves on.
  Fd cur(fd_, false);
  for (auto comp : splitPath(clean)) {
    std::string c(comp);
    int next = retryOpenat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return fail(pathErr(op, shown, componentErrno(cur.get(), c.c_str(), errno)));
    cur = Fd(next, true);
  }
  // clean is not "." here, so at least one element was opened and the caller receives a descriptor
  // of its own to close.
  return cur.release();
}

// Splits name into an open parent directory and one final element without a slash, which callers
// pass to an *at call. The final element is not examined and need not exist; errors show name as
// it was given.
Result<Root::Parent> Root::parentOf(std::string_view op, std::string_view name) const {
  Parent p;
  p.clean = codec::pathClean(name);
  if (escapes(p.clean)) return fail(escapeErr(op, name));
  if (p.clean == ".") {
    p.dir = Fd(fd_, false);
    p.base = ".";
    return p;
  }
  p.base = codec::pathBase(p.clean);
  auto d = openDir(op, codec::pathDir(p.clean), std::string(name));
  if (!d) return fail(d.error());
  // openDir returns fd_ itself for a name directly in the root, and only a different number is
  // ours to close.
  p.dir = Fd(*d, *d != fd_);
  return p;
}

Result<File> Root::openFile(std::string_view name, int flags, mode_t perm) const {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::string shown(name);
  if (resolver_ == Resolver::Openat2) {
    std::string clean = codec::pathClean(name);
    if (escapes(clean)) return fail(escapeErr("open", name));
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? perm : 0;
    how.resolve = kBeneath;
    long r;
    do {
      r = ::syscall(SYS_openat2, fd_, clean.c_str(), &how, sizeof how);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(errno == EXDEV ? escapeErr("open", name) : pathErr("open", name, errno));
    return File(static_cast<int>(r), shown);
  }
  auto p = parentOf("open", name);
  if (!p) return fail(p.error());
  int fd = retryOpenat(p->dir.get(), p->base.c_str(), flags, perm);
  if (fd < 0) return fail(pathErr("open", name, errno));
  return File(fd, shown);
}

Result<Root> Root::openRoot(std::string_view name) const {
  auto f = openFile(name, O_RDONLY | O_DIRECTORY);
  if (!f) return fail(f.error());
  File file = std::move(*f);
  // file closes its descriptor on return, so the new Root needs a duplicate.
  int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(pathErr("open", name, errno));
  // The shown path uses the cleaned name: "a/../b" beneath "/srv" becomes "/srv/b". The resolver
  // is inherited without another probe.
  return Root(fd, dir_ + "/" + codec::pathClean(name), resolver_);
}

Status Root::mkdir(std::string_view name, mode_t perm) const {
  auto p = parentOf("mkdir", name);
  if (!p) return fail(p.error());
  if (::mkdirat(p->dir.get(), p->base.c_str(), perm) != 0) return fail(pathErr("mkdir", name, errno));
  return {};
}

Status Root::mkdirAll(std::string_view name, mode_t perm) const {
  std::string clean = codec::pathClean(name);
  if (escapes(clean)) return fail(escapeErr("mkdir", name));
  std::string shown(name);
  // Most calls find the directory there already.
  if (auto d = openDir("mkdir", clean, shown)) {
    if (*d != fd_) ::close(*d);
    return {};
  }
  // The quick attempt's error is dropped, whatever it was, and the walk finds its own. It goes
  // element by element under either resolver, since each may have to be made. Directories made
  // before a failure stay.
  Fd cur(fd_, false);
  for (auto comp : splitPath(clean)) {
    std::string c(comp);
    // EEXIST says only that something is there; the open that follows decides whether it is a
    // directory and no link.
    if (::mkdirat(cur.get(), c.c_str(), perm) != 0 && errno != EEXIST) return fail(pathErr("mkdir", shown, errno));
    int next = retryOpenat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (next < 0) return fail(pathErr("mkdir", shown, componentErrno(cur.get(), c.c_str(), errno)));
    cur = Fd(next, true);
  }
  return {};
}

Status Root::remove(std::string_view name) const {
  auto p = parentOf("remove", name);
  if (!p) return fail(p.error());
  if (::unlinkat(p->dir.get(), p->base.c_str(), 0) == 0) return {};
  int e = errno;
  // The first call refuses a directory; the second removes it only when empty. If both fail, the
  // second error is reported, such as ENOTEMPTY.
  if (e == EISDIR || e == EPERM) {
    if (::unlinkat(p->dir.get(), p->base.c_str(), AT_REMOVEDIR) == 0) return {};
    e = errno;
  }
  return fail(pathErr("remove", name, e));
}

Status Root::removeAll(std::string_view name) const {
  auto p = parentOf("unlinkat", name);
  if (!p) {
    // A missing parent means name is missing too, so there is nothing to remove.
    if (isNotExist(p.error())) return {};
    return fail(p.error());
  }
  // The root itself is refused before anything beneath it is touched.
  if (p->base == ".") return fail(pathErr("unlinkat", name, EINVAL));
  return removeAt(p->dir.get(), p->base, std::string(name));
}

Status Root::rename(std::string_view from, std::string_view to) const {
  auto src = parentOf("rename", from);
  if (!src) return fail(src.error());
  auto dst = parentOf("rename", to);
  if (!dst) return fail(dst.error());
  if (::renameat(src->dir.get(), src->base.c_str(), dst->dir.get(), dst->base.c_str()) != 0) {
    // A failed rename is reported under from, even when the trouble lies at to.
    return fail(pathErr("rename", from, errno));
  }
  return {};
}

Result<std::string> Root::readlink(std::string_view name) const {
  auto p = parentOf("readlink", name);
  if (!p) return fail(p.error());
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(p->dir.get(), p->base.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(pathErr("readlink", name, errno));
    // readlinkat cuts a long target short without an error, so a full buffer may hold only part of
    // it. A target of 255 bytes is accepted at once; one of 256 is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Status Root::symlink(std::string_view target, std::string_view name) const {
  auto p = parentOf("symlink", name);
  if (!p) return fail(p.error());
  // symlinkat needs a terminating null, which a string_view does not promise.
  std::string t(target);
  if (::symlinkat(t.c_str(), p->dir.get(), p->base.c_str()) != 0) return fail(pathErr("symlink", name, errno));
  return {};
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  auto p = parentOf("lstat", name);
  if (!p) return fail(p.error());
  struct stat st;
  if (::fstatat(p->dir.get(), p->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathErr("lstat", name, errno));
  }
  return infoOf(st, p->base);
}

// Follows links by hand, one per turn, and sends every new name through parentOf, so a target
// cannot leave the root. Only a link in final position is followed; one in the middle of a target
// fails with ELOOP.
Result<FileInfo> Root::stat(std::string_view name) const {
  std::string cur(name);
  for (int hops = 0;; ++hops) {
    auto p = parentOf("stat", cur);
    if (!p) return fail(p.error());
    struct stat st;
    if (::fstatat(p->dir.get(), p->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(pathErr("stat", name, errno));
    }
    // The information is the target's, but the name is that of the path asked for.
    if (!S_ISLNK(st.st_mode)) return infoOf(st, codec::pathBase(codec::pathClean(name)));
    // hops counts the links already followed, so 40 are followed and a 41st fails.
    if (hops == kMaxLinks) return fail(pathErr("stat", name, ELOOP));
    auto target = readlink(cur);
    if (!target) return fail(target.error());
    if (target->empty() || (*target)[0] == '/') return fail(escapeErr("stat", name));
    // A target is relative to the link's directory: "../b" read from the link "a/l" joins to "b".
    std::string next = codec::pathJoin(codec::pathDir(p->clean), *target);
    if (escapes(next)) return fail(escapeErr("stat", name));
    cur = next;
  }
}

Status Root::chmod(std::string_view name, mode_t perm) const {
  auto p = parentOf("chmod", name);
  if (!p) return fail(p.error());
  // glibc pins the file with an O_PATH descriptor and refuses a link, so a
  // link swapped in never redirects the change.
  if (::fchmodat(p->dir.get(), p->base.c_str(), perm, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathErr("chmod", name, errno));
  }
  return {};
}

Status Root::chtimes(std::string_view name, TimePoint atime, TimePoint mtime) const {
  auto p = parentOf("chtimes", name);
  if (!p) return fail(p.error());
  timespec ts[2] = {toTimespec(atime), toTimespec(mtime)};
  if (::utimensat(p->dir.get(), p->base.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(pathErr("chtimes", name, errno));
  }
  return {};
}

Result<std::vector<FileInfo>> Root::readDir(std::string_view name) const {
  auto f = openFile(name, O_RDONLY | O_DIRECTORY);
  if (!f) return fail(f.error());
  auto names = listNames(f->fd(), name);
  if (!names) return fail(names.error());
  std::vector<FileInfo> out;
  out.reserve(names->size());
  // Only for the error text below; entries are returned with their bare names.
  std::string prefix = codec::pathClean(name) == "." ? "" : std::string(name) + "/";
  for (auto& n : *names) {
    struct stat st;
    if (::fstatat(f->fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      return fail(pathErr("lstat", prefix + n, errno));
    }
    out.push_back(infoOf(st, std::move(n)));
  }
  return out;
}

Status Root::walk(std::string_view name, const WalkFunc& fn) const {
  std::string clean = codec::pathClean(name);
  auto info = lstat(clean);
  if (!info) return fail(info.error());
  auto act = fn(clean, *info);
  if (!act) return fail(act.error());
  // SkipDir on anything but a directory acts as Continue.
  if (!info->isDir() || *act == WalkAction::SkipDir) return {};
  auto dir = openFile(clean, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  // dir must outlive this call, because walkDir borrows its descriptor.
  return walkDir(dir->fd(), clean, fn);
}

Status Root::walkDir(int dirfd, const std::string& path, const WalkFunc& fn) const {
  auto names = listNames(dirfd, path);
  if (!names) return fail(names.error());
  // The names were all read before the first call of fn, so entries fn adds to this directory are
  // not visited.
  for (auto& n : *names) {
    std::string child = path == "." ? n : path + "/" + n;
    struct stat st;
    // Unlike readDir, an entry that has vanished since the listing ends the walk with an error, so
    // fn must not remove entries still to come.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(pathErr("lstat", child, errno));
    FileInfo fi = infoOf(st, n);
    auto act = fn(child, fi);
    if (!act) return fail(act.error());
    if (!fi.isDir() || *act == WalkAction::SkipDir) continue;
    // Opened only after fn has agreed. If the directory has become a link meanwhile, the open
    // fails and componentErrno reports ELOOP.
    int sub = retryOpenat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (sub < 0) return fail(pathErr("open", child, componentErrno(dirfd, n.c_str(), errno)));
    // Stays open until the subtree is done, so a walk holds one descriptor for each level of
    // depth.
    Fd guard(sub, true);
    if (auto st2 = walkDir(sub, child, fn); !st2) return st2;
  }
  return {};
}

}  // namespace kelvo::rootdir
