// A rooted directory handle: every name is resolved beneath one directory,
// so no name, ".." element or symbolic link reaches a file outside it, also
// while another process swaps a directory for a link under our feet.
//
// Names are slash-separated and relative ("a/b/c"). They are cleaned
// lexically first (Go's path.Clean); a name that is absolute or whose clean
// form climbs above the root fails with "OP NAME: path escapes from parent"
// (errPathEscapes()). No symbolic link is followed on the way to the final
// component: the kernel's openat2(RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS) where
// it has one, else a walk that opens one component at a time with
// O_NOFOLLOW. A link met in the middle of a name fails with ELOOP ("too many
// levels of symbolic links"). The final component is acted on without
// following a link, except by stat(), which follows links that stay inside.
//
// On Windows "\\" separates elements too, every reparse point (symbolic
// link, junction, mount point) counts as a link, and an element that names
// a device (windowsDeviceName) or holds a colon (a stream of another file,
// a drive) escapes like ".." does. Each element is opened relative to the
// handle of its directory (NtCreateFile's RootDirectory) without following
// a reparse point, and what was opened is checked before it is used. The
// permission bits there are Go's: 0666 for a file (0444 when read-only),
// 0777 (0555) for a directory, 0777 for a link; perm and chmod set the
// read-only attribute by the owner's write bit (directories made keep no
// perm), and symlink needs the system's privilege of making links (EPERM
// without it).
//
// Every operation is safe for concurrent use: a Root holds one descriptor
// and no other state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "kelvo/filemodes.h"

namespace kelvo::rootdir {

// Go's fs.ValidPath: not rooted, no empty, "." or ".." element, no trailing
// "/"; "." alone is valid.
bool validPath(std::string_view p);

// Whether elem is a name Windows gives a device whatever the folder: CON,
// PRN, AUX, NUL, COM1-9, LPT1-9 (and COM and LPT with a superscript 1, 2 or
// 3), CONIN$ and CONOUT$, in any case, with any extension and trailing
// spaces ("nul.txt", "Com1 .log"). A plain name on other systems; the
// handle refuses it on Windows.
bool windowsDeviceName(std::string_view elem);

// name with the system's separator read as "/", as the handle reads names:
// on Windows every "\\" turned into "/"; name as it is elsewhere.
std::string slashSeparated(std::string_view name);

// Whether a link in the directory dir (a clean name beneath a root) with
// this target names something beneath the root, read lexically as the
// system reads links: not empty, not rooted, not climbing out; on Windows
// "\\" separates too, and a drive, a stream or a device leaves.
bool linkStaysInside(std::string_view dir, std::string_view target);

// "path escapes from parent": the cause of every refusal of a name that
// would leave the root. Compared by identity (Error::is).
const Error& errPathEscapes();

// One failed operation on a name, as Go's *PathError: "OP NAME: REASON".
// err is the errno value (0 for an escape refusal, whose cause is
// errPathEscapes()).
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err);
  std::string text() const override;
  const ErrorNode* cause() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int err() const { return err_; }

 private:
  std::string op_, path_;
  int err_;
};

// The errno of the first PathError in e's chain, or 0.
int errnoOf(const Error& e);
// True when e is a PathError for a name that does not exist (ENOENT).
bool isNotExist(const Error& e);

// What a stat reports: the type and permission bits (st_mode), size and
// modification time with nanoseconds.
struct FileInfo {
  std::string name;  // the final element of the name
  mode_t mode = 0;
  std::int64_t size = 0;
  TimePoint mtime;
  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  mode_t perm() const { return mode & 07777; }
};

// An open file beneath a root; closed when it goes (close() reports the
// error of closing).
class File final : public Reader, public Writer {
 public:
  File() = default;
  explicit File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  // Reads at most n bytes; 0 at the end. Errors are "read NAME: REASON".
  Result<std::size_t> read(char* buf, std::size_t n) override;
  // Writes all of data; errors are "write NAME: REASON".
  Status write(std::string_view data) override;
  int fd() const override { return fd_; }
  const std::string& name() const { return name_; }
  Result<FileInfo> stat() const;
  Status chmod(mode_t perm) const;
  // Sets the access and modification times.
  Status chtimes(TimePoint atime, TimePoint mtime) const;
  // Sets the modification time and leaves the access time as it is.
  Status setModified(TimePoint mtime) const;
  Status close();

 private:
  int fd_ = -1;
  std::string name_;
};

// How names are resolved; Auto uses openat2 when the kernel has it and the
// walk otherwise (always on Windows). Tests force one or the other.
enum class Resolver { Auto, Openat2, Walk };

// What walk() does after visiting an entry.
enum class WalkAction { Continue, SkipDir };

class Root {
 public:
  // Opens dir (a path of the host, followed like any path) as a root. Fails
  // with "open DIR: REASON".
  static Result<Root> open(const std::string& dir, Resolver resolver = Resolver::Auto);

  Root(Root&& o) noexcept : fd_(o.fd_), dir_(std::move(o.dir_)), resolver_(o.resolver_) { o.fd_ = -1; }
  Root& operator=(Root&& o) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  // The directory as given to open().
  const std::string& dir() const { return dir_; }
  // The resolver in use (never Auto).
  Resolver resolver() const { return resolver_; }

  // Opens name with open(2) flags (O_NOFOLLOW and O_CLOEXEC are always
  // added) and, when creating, permission bits perm (less the umask).
  Result<File> openFile(std::string_view name, int flags, mode_t perm = 0) const;
  // Opens name for reading.
  Result<File> openRead(std::string_view name) const { return openFile(name, O_RDONLY); }
  // Opens name write-only, creating or truncating it.
  Result<File> create(std::string_view name, mode_t perm) const {
    return openFile(name, O_WRONLY | O_CREAT | O_TRUNC, perm);
  }
  // Creates name write-only; fails with EEXIST when anything is there.
  Result<File> createExclusive(std::string_view name, mode_t perm) const {
    return openFile(name, O_WRONLY | O_CREAT | O_EXCL, perm);
  }
  // Opens the directory name as a root of its own.
  Result<Root> openRoot(std::string_view name) const;

  // mkdir(2) of name with perm (less the umask).
  Status mkdir(std::string_view name, mode_t perm) const;
  // Makes name and its missing parents with perm; an existing directory is
  // fine, anything else in the way fails (ENOTDIR, or ELOOP for a link).
  Status mkdirAll(std::string_view name, mode_t perm) const;
  // Removes the file, link or empty directory at name.
  Status remove(std::string_view name) const;
  // Removes name and everything beneath it; a missing name is no error.
  // Links are removed, never followed.
  Status removeAll(std::string_view name) const;

  // Renames from to to, both beneath the root, replacing what is at to (a
  // link there is replaced, not followed), as rename(2) does.
  Status rename(std::string_view from, std::string_view to) const;

  // The target of the link at name.
  Result<std::string> readlink(std::string_view name) const;
  // Creates a link at name whose target is `target`, unchanged. The target
  // is never followed by this handle's other operations.
  Status symlink(std::string_view target, std::string_view name) const;

  // Information on name without following a final link.
  Result<FileInfo> lstat(std::string_view name) const;
  // Information on name, following a final link while its target stays
  // beneath the root (at most 40 links; a target that leaves it fails with
  // errPathEscapes()).
  Result<FileInfo> stat(std::string_view name) const;

  // Sets the permission bits of name (not through a final link: a link
  // fails with EOPNOTSUPP).
  Status chmod(std::string_view name, mode_t perm) const;
  // Sets the access and modification times of name (of a final link itself).
  Status chtimes(std::string_view name, TimePoint atime, TimePoint mtime) const;

  // The entries of the directory name ("." for the root) sorted by name.
  Result<std::vector<FileInfo>> readDir(std::string_view name) const;

  // Visits name and, when it is a directory, everything beneath it, depth
  // first, each directory's entries in byte order of their names, without
  // following links. fn gets each path (name cleaned, then "/"-joined) with
  // its lstat information; returning SkipDir on a directory skips its
  // contents, and an error stops the walk and is returned. A failure to read
  // name itself or a directory is returned as its PathError (so a missing
  // start is isNotExist()).
  using WalkFunc = std::function<Result<WalkAction>(const std::string& path, const FileInfo& info)>;
  Status walk(std::string_view name, const WalkFunc& fn) const;

 private:
  Root(int fd, std::string dir, Resolver r) : fd_(fd), dir_(std::move(dir)), resolver_(r) {}
  struct Parent;
  Result<Parent> parentOf(std::string_view op, std::string_view name) const;
  Result<int> openDir(std::string_view op, const std::string& clean, const std::string& shown) const;
  Status walkDir(int dirfd, const std::string& path, const WalkFunc& fn) const;

  int fd_ = -1;
  std::string dir_;
  Resolver resolver_ = Resolver::Walk;
};

}  // namespace kelvo::rootdir
