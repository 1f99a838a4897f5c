#include "internal/rootdir/rootdir.h"

#include <windows.h>
#include <winternl.h>
#include <winioctl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/win32.h"
#include "internal/codec/path.h"
#include "internal/rootdir/rootdir_impl.h"

namespace kelvo::rootdir {

namespace {

using detail::escapeErr;
using detail::escapes;
using detail::kMaxLinks;
using detail::pathErr;
using detail::splitPath;
using win32::narrow;
using win32::widen;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kDirAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Symbolic links, junctions and every other reparse point count as links:
// none is followed, as internal/archive passes them by.
constexpr DWORD kLinkLike = FILE_ATTRIBUTE_REPARSE_POINT;

constexpr NTSTATUS status(ULONG v) { return static_cast<NTSTATUS>(v); }

// Windows 10's information classes and flags of files, which mingw's
// headers leave out.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kRenameIgnoreReadOnly = 0x40;  // FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

// The Root keeps its directory's handle in the descriptor the header
// holds: Windows gives handles that fit in 32 bits, sign-extended.
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int intOf(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

// The errno value of a Windows error code, EIO where none fits.
int errnoOfCode(DWORD code) {
  switch (code) {
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_NOT_A_REPARSE_POINT:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681:  // ERROR_STOPPED_ON_SYMLINK
      return ELOOP;
    default:
      break;
  }
  int e = win32::errnoOf(code);
  return e != 0 ? e : EIO;
}

// The errno value of an NTSTATUS of the system's native calls.
int errnoOfStatus(NTSTATUS st) {
  switch (static_cast<ULONG>(st)) {
    case 0xC0000103:  // STATUS_NOT_A_DIRECTORY
      return ENOTDIR;
    case 0xC00000BA:  // STATUS_FILE_IS_A_DIRECTORY
      return EISDIR;
    case 0xC0000101:  // STATUS_DIRECTORY_NOT_EMPTY
      return ENOTEMPTY;
    case 0x8000002D:  // STATUS_STOPPED_ON_SYMLINK
    case 0xC000050B:  // STATUS_REPARSE_POINT_ENCOUNTERED
      return ELOOP;
    default:
      return errnoOfCode(RtlNtStatusToDosError(st));
  }
}

// A handle that is closed when it goes unless it is the root's own.
class Handle {
 public:
  Handle() = default;
  Handle(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  Handle(Handle&& o) noexcept : h_(o.h_), owned_(o.owned_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      owned_ = o.owned_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  void reset() {
    if (owned_ && h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE h_ = nullptr;
  bool owned_ = false;
};

// Opens name relative to the directory dir (name empty: dir itself) with
// NtCreateFile, never following a reparse point that name ends in. The
// handle in out is the caller's to close.
NTSTATUS openAt(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                ULONG attributes, HANDLE& out, ULONG_PTR* outcome = nullptr) {
  if (name.size() > 32767) return status(0xC0000106);  // STATUS_NAME_TOO_LONG
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.data());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  out = nullptr;
  NTSTATUS st = NtCreateFile(&out, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, kShareAll, disposition,
                             options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (st < 0) out = nullptr;
  if (outcome != nullptr) *outcome = io.Information;
  return st;
}

// The attributes of an open file in attrs; 0, or the errno value.
int attributesOf(HANDLE h, DWORD& attrs) {
  FILE_ATTRIBUTE_TAG_INFO t{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &t, sizeof t)) return errnoOfCode(GetLastError());
  attrs = t.FileAttributes;
  return 0;
}

// Whether name in dir is a reparse point itself (a link where a directory
// was wanted reads as ELOOP, as on POSIX systems).
bool isLinkAt(HANDLE dir, std::wstring_view name) {
  HANDLE h;
  if (openAt(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h) < 0) return false;
  DWORD a = 0;
  bool link = attributesOf(h, a) == 0 && (a & kLinkLike) != 0;
  CloseHandle(h);
  return link;
}

// Opens the directory name of dir, made first when disposition is
// FILE_OPEN_IF, for listing and as the directory of further names. What is
// opened is checked, so no reparse point is ever passed through: one there
// fails with ELOOP. 0, or the errno value.
int openDirAt(HANDLE dir, std::wstring_view name, ULONG disposition, HANDLE& out) {
  HANDLE h;
  NTSTATUS st = openAt(dir, name, kDirAccess, disposition, FILE_DIRECTORY_FILE, 0, h);
  if (st < 0) {
    int e = errnoOfStatus(st);
    if (e == ENOTDIR && isLinkAt(dir, name)) e = ELOOP;
    return e;
  }
  DWORD a = 0;
  int e = attributesOf(h, a);
  if (e == 0 && (a & kLinkLike) != 0) e = ELOOP;
  if (e != 0) {
    CloseHandle(h);
    return e;
  }
  out = h;
  return 0;
}

// FILETIME's 100-nanosecond ticks since 1601 and back.
constexpr std::int64_t kTicksTo1970 = 116444736000000000;

LARGE_INTEGER ticksOf(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t ticks = ns / 100 - (ns % 100 < 0 ? 1 : 0);
  LARGE_INTEGER li;
  // 0 would mean "leave this time as it is".
  li.QuadPart = std::max<std::int64_t>(ticks + kTicksTo1970, 1);
  return li;
}

TimePoint timeOfTicks(std::int64_t ticks) {
  auto ns = std::chrono::nanoseconds((ticks - kTicksTo1970) * 100);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns));
}

// Go's modes of Windows files: all may read, and write unless the file is
// read-only; directories are searchable; every reparse point is a link.
FileInfo infoOf(DWORD attrs, std::int64_t size, std::int64_t mtime, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  bool ro = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if ((attrs & kLinkLike) != 0) {
    fi.mode = S_IFLNK | 0777;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    fi.mode = S_IFDIR | (ro ? 0555 : 0777);
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
    fi.mode = S_IFCHR | 0666;
  } else {
    fi.mode = S_IFREG | (ro ? 0444 : 0666);
    fi.size = size;
  }
  fi.mtime = timeOfTicks(mtime);
  return fi;
}

// The information of an open file; 0, or the errno value.
int infoOfHandle(HANDLE h, std::string name, FileInfo& out) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return errnoOfCode(GetLastError());
  }
  out = infoOf(basic.FileAttributes, standard.EndOfFile.QuadPart, basic.LastWriteTime.QuadPart, std::move(name));
  return 0;
}

// Sets the read-only attribute and times of an open file (a time of 0 is
// left as it is); 0, or the errno value. The handle is opened again for
// writing attributes, which its own access may not allow.
int setBasic(HANDLE h, std::optional<bool> readOnly, LARGE_INTEGER atime, LARGE_INTEGER mtime) {
  HANDLE w = ReOpenFile(h, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (w == INVALID_HANDLE_VALUE) return errnoOfCode(GetLastError());
  FILE_BASIC_INFO basic{};
  int e = 0;
  if (!GetFileInformationByHandleEx(w, FileBasicInfo, &basic, sizeof basic)) e = errnoOfCode(GetLastError());
  if (e == 0) {
    DWORD attrs = basic.FileAttributes;
    if (readOnly) attrs = *readOnly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD(FILE_ATTRIBUTE_READONLY));
    basic = {};
    basic.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
    basic.LastAccessTime = atime;
    basic.LastWriteTime = mtime;
    if (!SetFileInformationByHandle(w, FileBasicInfo, &basic, sizeof basic)) e = errnoOfCode(GetLastError());
  }
  CloseHandle(w);
  return e;
}

// Deletes an open file or empty directory (a link itself), its name gone
// at once where the file system allows; 0, or the errno value.
int deleteOpen(HANDLE h) {
  FILE_DISPOSITION_INFO_EX ex{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                              FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &ex, sizeof ex)) return 0;
  DWORD code = GetLastError();
  if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
    return errnoOfCode(code);
  }
  // Older systems and other file systems: the classic deletion, which
  // refuses a read-only file.
  FILE_DISPOSITION_INFO classic{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) return 0;
  code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && setBasic(h, false, {}, {}) == 0 &&
      SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic)) {
    return 0;
  }
  return errnoOfCode(code);
}

// Renames the open file h to name in dir, replacing what is there (a link
// itself); 0, or the errno value. The system's native call takes the name
// relative to dir as it is (SetFileInformationByHandle may read it as a
// path of the current directory).
int renameOpen(HANDLE h, HANDLE dir, const std::wstring& name) {
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  // POSIX semantics replace a file that another program holds open, or
  // that is read-only, as rename(2) does.
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS | kRenameIgnoreReadOnly;
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), kRenameInformationEx);
  if (st >= 0) return 0;
  // STATUS_INVALID_INFO_CLASS, STATUS_NOT_IMPLEMENTED, STATUS_INVALID_PARAMETER
  // and STATUS_NOT_SUPPORTED: an older system or another file system.
  ULONG code = static_cast<ULONG>(st);
  if (code != 0xC0000003 && code != 0xC0000002 && code != 0xC000000D && code != 0xC00000BB) return errnoOfStatus(st);
  info->Flags = 0;
  info->ReplaceIfExists = TRUE;
  st = NtSetInformationFile(h, &io, info, static_cast<ULONG>(buf.size()), kRenameInformation);
  return st >= 0 ? 0 : errnoOfStatus(st);
}

// One entry of a directory listing.
struct Entry {
  std::string name;
  DWORD attrs = 0;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// The entries of an open directory (not "." or ".."), sorted by their
// names' bytes, from the listing of the handle itself: the directory read
// is the one opened, whatever its name has become since.
Result<std::vector<Entry>> listEntries(HANDLE dir, std::string_view shown) {
  std::vector<Entry> out;
  alignas(8) static thread_local unsigned char buf[64 * 1024];
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, FileFullDirectoryInfo, buf, sizeof buf)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return fail(pathErr("readdirent", shown, errnoOfCode(code)));
    }
    for (std::size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf + off);
      std::string name = narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") {
        out.push_back(Entry{std::move(name), e->FileAttributes, e->EndOfFile.QuadPart, e->LastWriteTime.QuadPart});
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Whether an element names something other than a file of its directory:
// a device, or (with a colon) a stream of another file or a drive.
bool foreign(std::string_view elem) { return elem.find(':') != std::string_view::npos || windowsDeviceName(elem); }

// name slash-separated and cleaned; an escape when it climbs out, is
// rooted, or has a foreign element.
Result<std::string> cleanName(std::string_view op, std::string_view name) {
  std::string clean = codec::pathClean(slashSeparated(name));
  if (escapes(clean)) return fail(escapeErr(op, name));
  for (auto elem : splitPath(clean)) {
    if (foreign(elem)) return fail(escapeErr(op, name));
  }
  return clean;
}

// The final element as NtCreateFile takes it: the root itself is the
// empty name.
std::wstring wideBase(const std::string& base) { return base == "." ? std::wstring() : widen(base); }

// Windows links have a kind; a target that is a directory gets a directory
// link.
struct LinkBuffer {
  ULONG tag;
  USHORT dataLength;
  USHORT reserved;
  USHORT substituteOffset, substituteLength, printOffset, printLength;
};
constexpr ULONG kSymlinkRelative = 1;  // SYMLINK_FLAG_RELATIVE

// A drive-rooted or UNC target, which Windows links store in the form of
// the system's native names.
bool absoluteTarget(std::string_view t) {
  bool drive = t.size() >= 3 && t[1] == ':' && (t[2] == '\\' || t[2] == '/');
  return drive || t.starts_with("\\\\") || t.starts_with("//");
}

}  // namespace

std::string slashSeparated(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool linkStaysInside(std::string_view dir, std::string_view target) {
  std::string t = slashSeparated(target);
  if (t.empty() || t[0] == '/') return false;
  std::string joined = codec::pathJoin(dir, t);
  if (!validPath(joined)) return false;
  for (auto elem : splitPath(joined)) {
    if (foreign(elem)) return false;
  }
  return true;
}

// File.

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

static HANDLE osHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

Result<std::size_t> File::read(char* buf, std::size_t n) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (ReadFile(osHandle(fd_), buf, want, &got, nullptr)) return static_cast<std::size_t>(got);
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
  DWORD attrs = 0;
  if (attributesOf(osHandle(fd_), attrs) == 0 && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(pathErr("read", name_, EISDIR));
  }
  return fail(pathErr("read", name_, errnoOfCode(code)));
}

Status File::write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(osHandle(fd_), data.data(), chunk, &put, nullptr)) {
      return fail(pathErr("write", name_, errnoOfCode(GetLastError())));
    }
    data.remove_prefix(put);
  }
  return {};
}

Result<FileInfo> File::stat() const {
  FileInfo fi;
  if (int e = infoOfHandle(osHandle(fd_), codec::pathBase(codec::pathClean(slashSeparated(name_))), fi); e != 0) {
    return fail(pathErr("stat", name_, e));
  }
  return fi;
}

Status File::chmod(mode_t perm) const {
  if (int e = setBasic(osHandle(fd_), (perm & 0200) == 0, {}, {}); e != 0) return fail(pathErr("chmod", name_, e));
  return {};
}

Status File::chtimes(TimePoint atime, TimePoint mtime) const {
  if (int e = setBasic(osHandle(fd_), std::nullopt, ticksOf(atime), ticksOf(mtime)); e != 0) {
    return fail(pathErr("chtimes", name_, e));
  }
  return {};
}

Status File::setModified(TimePoint mtime) const {
  if (int e = setBasic(osHandle(fd_), std::nullopt, {}, ticksOf(mtime)); e != 0) {
    return fail(pathErr("chtimes", name_, e));
  }
  return {};
}

Status File::close() {
  if (fd_ < 0) return {};
  int r = ::_close(fd_);
  fd_ = -1;
  if (r != 0) return fail(pathErr("close", name_, errno));
  return {};
}

// Root.

struct Root::Parent {
  Handle dir;
  std::string base;  // the final element, "." for the root itself
  std::string clean;
};

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    if (fd_ != -1) CloseHandle(handleOf(fd_));
    fd_ = o.fd_;
    dir_ = std::move(o.dir_);
    resolver_ = o.resolver_;
    o.fd_ = -1;
  }
  return *this;
}

Root::~Root() {
  if (fd_ != -1) CloseHandle(handleOf(fd_));
}

Result<Root> Root::open(const std::string& dir, Resolver resolver) {
  // Windows has no openat2: every name is walked.
  if (resolver == Resolver::Openat2) return fail(pathErr("open", dir, ENOSYS));
  HANDLE h = CreateFileW(widen(dir).c_str(), kDirAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathErr("open", dir, errnoOfCode(GetLastError())));
  DWORD attrs = 0;
  int e = attributesOf(h, attrs);
  if (e == 0 && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) e = ENOTDIR;
  if (e != 0) {
    CloseHandle(h);
    return fail(pathErr("open", dir, e));
  }
  return Root(intOf(h), dir, Resolver::Walk);
}

// The handle of the directory `clean`, a cleaned name that does not
// escape, opened one element at a time; the root's own for ".".
Result<int> Root::openDir(std::string_view op, const std::string& clean, const std::string& shown) const {
  if (clean == ".") return fd_;
  Handle cur(handleOf(fd_), false);
  for (auto comp : splitPath(clean)) {
    HANDLE next;
    if (int e = openDirAt(cur.get(), widen(comp), FILE_OPEN, next); e != 0) return fail(pathErr(op, shown, e));
    cur = Handle(next, true);
  }
  return intOf(cur.release());
}

Result<Root::Parent> Root::parentOf(std::string_view op, std::string_view name) const {
  Parent p;
  auto clean = cleanName(op, name);
  if (!clean) return fail(clean.error());
  p.clean = std::move(*clean);
  p.base = codec::pathBase(p.clean);
  if (p.clean == ".") {
    p.dir = Handle(handleOf(fd_), false);
    return p;
  }
  auto d = openDir(op, codec::pathDir(p.clean), std::string(name));
  if (!d) return fail(d.error());
  p.dir = Handle(handleOf(*d), *d != fd_);
  return p;
}

Result<File> Root::openFile(std::string_view name, int flags, mode_t perm) const {
  auto p = parentOf("open", name);
  if (!p) return fail(p.error());
  int mode = flags & O_ACCMODE;
  bool reads = mode == O_RDONLY || mode == O_RDWR;
  bool writes = mode == O_WRONLY || mode == O_RDWR;
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  if (reads) access |= FILE_GENERIC_READ;
  if (writes) {
    access |= (flags & O_APPEND) != 0 ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | READ_CONTROL) : FILE_GENERIC_WRITE;
  }
  ULONG options = 0;
  if ((flags & O_DIRECTORY) != 0) {
    access |= FILE_TRAVERSE;
    options = FILE_DIRECTORY_FILE;
  } else if (writes || (flags & O_CREAT) != 0) {
    options = FILE_NON_DIRECTORY_FILE;
  }
  ULONG disposition = FILE_OPEN;
  if ((flags & O_CREAT) != 0) disposition = (flags & O_EXCL) != 0 ? FILE_CREATE : FILE_OPEN_IF;
  // Go's way of a new file without write permission: read-only.
  ULONG attributes = (perm & 0200) != 0 || (flags & O_CREAT) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h;
  ULONG_PTR outcome = 0;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), access, disposition, options, attributes, h, &outcome);
  if (st < 0) {
    int e = errnoOfStatus(st);
    if (e == ENOTDIR && isLinkAt(p->dir.get(), wideBase(p->base))) e = ELOOP;
    return fail(pathErr("open", name, e));
  }
  Handle guard(h, true);
  // A final link is never opened through: as O_NOFOLLOW.
  DWORD attrs = 0;
  int e = attributesOf(h, attrs);
  if (e == 0 && (attrs & kLinkLike) != 0) e = ELOOP;
  if (e == 0 && (flags & O_TRUNC) != 0 && writes && outcome != FILE_CREATED) {
    FILE_END_OF_FILE_INFO eof{};
    if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) e = errnoOfCode(GetLastError());
  }
  if (e != 0) return fail(pathErr("open", name, e));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (mode == O_RDONLY ? _O_RDONLY : mode));
  if (fd < 0) return fail(pathErr("open", name, errno));
  guard.release();
  return File(fd, std::string(name));
}

Result<Root> Root::openRoot(std::string_view name) const {
  auto f = openFile(name, O_RDONLY | O_DIRECTORY);
  if (!f) return fail(f.error());
  File file = std::move(*f);
  HANDLE dup;
  if (!DuplicateHandle(GetCurrentProcess(), osHandle(file.fd()), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail(pathErr("open", name, errnoOfCode(GetLastError())));
  }
  std::string clean = *cleanName("open", name);
  return Root(intOf(dup), dir_ + "/" + clean, resolver_);
}

Status Root::mkdir(std::string_view name, mode_t) const {
  auto p = parentOf("mkdir", name);
  if (!p) return fail(p.error());
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, 0, h);
  if (st < 0) return fail(pathErr("mkdir", name, errnoOfStatus(st)));
  CloseHandle(h);
  return {};
}

Status Root::mkdirAll(std::string_view name, mode_t) const {
  auto clean = cleanName("mkdir", name);
  if (!clean) return fail(clean.error());
  std::string shown(name);
  Handle cur(handleOf(fd_), false);
  for (auto comp : splitPath(*clean)) {
    HANDLE next;
    if (int e = openDirAt(cur.get(), widen(comp), FILE_OPEN_IF, next); e != 0) return fail(pathErr("mkdir", shown, e));
    cur = Handle(next, true);
  }
  return {};
}

Status Root::remove(std::string_view name) const {
  auto p = parentOf("remove", name);
  if (!p) return fail(p.error());
  if (p->base == ".") return fail(pathErr("remove", name, EINVAL));
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), widen(p->base), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("remove", name, errnoOfStatus(st)));
  int e = deleteOpen(h);
  CloseHandle(h);
  if (e != 0) return fail(pathErr("remove", name, e));
  return {};
}

// Removes name of dir and everything beneath it, links themselves. A
// directory is entered only when both its listing (listedLink false) and
// its open handle call it one and no link.
static Status removeAt(HANDLE dir, const std::string& name, bool listedLink, const std::string& shown) {
  const std::wstring wname = widen(name);
  HANDLE h;
  NTSTATUS st = openAt(dir, wname, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) {
    int e = errnoOfStatus(st);
    if (e == ENOENT) return {};
    return fail(pathErr("openat", shown, e));
  }
  Handle guard(h, true);
  DWORD attrs = 0;
  if (int e = attributesOf(h, attrs); e != 0) return fail(pathErr("openat", shown, e));
  if (!listedLink && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & kLinkLike) == 0) {
    HANDLE listing;
    if (int e = openDirAt(h, L"", FILE_OPEN, listing); e != 0) return fail(pathErr("openat", shown, e));
    Handle lguard(listing, true);
    auto entries = listEntries(listing, shown);
    if (!entries) return fail(entries.error());
    for (const auto& ent : *entries) {
      if (auto r = removeAt(listing, ent.name, (ent.attrs & kLinkLike) != 0, shown + "/" + ent.name); !r) return r;
    }
  }
  if (int e = deleteOpen(h); e != 0 && e != ENOENT) return fail(pathErr("unlinkat", shown, e));
  return {};
}

Status Root::removeAll(std::string_view name) const {
  auto p = parentOf("unlinkat", name);
  if (!p) {
    if (isNotExist(p.error())) return {};
    return fail(p.error());
  }
  if (p->base == ".") return fail(pathErr("unlinkat", name, EINVAL));
  return removeAt(p->dir.get(), p->base, false, std::string(name));
}

Status Root::rename(std::string_view from, std::string_view to) const {
  auto src = parentOf("rename", from);
  if (!src) return fail(src.error());
  auto dst = parentOf("rename", to);
  if (!dst) return fail(dst.error());
  if (src->base == "." || dst->base == ".") return fail(pathErr("rename", from, EINVAL));
  HANDLE h;
  NTSTATUS st = openAt(src->dir.get(), widen(src->base), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("rename", from, errnoOfStatus(st)));
  int e = renameOpen(h, dst->dir.get(), widen(dst->base));
  CloseHandle(h);
  if (e != 0) return fail(pathErr("rename", from, e));
  return {};
}

Result<std::string> Root::readlink(std::string_view name) const {
  auto p = parentOf("readlink", name);
  if (!p) return fail(p.error());
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("readlink", name, errnoOfStatus(st)));
  alignas(8) unsigned char buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return fail(pathErr("readlink", name, errnoOfCode(code)));
  const auto* head = reinterpret_cast<const LinkBuffer*>(buf);
  std::size_t names;
  if (head->tag == IO_REPARSE_TAG_SYMLINK) {
    names = sizeof(LinkBuffer) + sizeof(ULONG);
  } else if (head->tag == IO_REPARSE_TAG_MOUNT_POINT) {
    names = sizeof(LinkBuffer);
  } else {
    return fail(pathErr("readlink", name, EINVAL));
  }
  auto text = [&](USHORT off, USHORT len) -> std::wstring_view {
    if (names + off + len > got) return {};
    return std::wstring_view(reinterpret_cast<const wchar_t*>(buf + names + off), len / sizeof(wchar_t));
  };
  // The name the link was made with; the system's form where it kept none.
  std::wstring_view target = text(head->printOffset, head->printLength);
  if (target.empty()) {
    target = text(head->substituteOffset, head->substituteLength);
    if (target.starts_with(L"\\??\\")) target.remove_prefix(4);
  }
  return narrow(target);
}

Status Root::symlink(std::string_view target, std::string_view name) const {
  auto p = parentOf("symlink", name);
  if (!p) return fail(p.error());
  std::string t(target);
  bool absolute = absoluteTarget(t);
  bool toDir = false;
  if (absolute) {
    DWORD a = GetFileAttributesW(widen(t).c_str());
    toDir = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  } else {
    auto info = stat(codec::pathJoin(codec::pathDir(p->clean), slashSeparated(t)));
    toDir = info && info->isDir();
  }
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), GENERIC_WRITE | DELETE, FILE_CREATE,
                       toDir ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE, 0, h);
  if (st < 0) return fail(pathErr("symlink", name, errnoOfStatus(st)));
  // The system resolves what the link names with its own separator; the
  // name it was made with is kept unchanged for readlink.
  std::wstring print = widen(t);
  std::wstring substitute = print;
  std::replace(substitute.begin(), substitute.end(), L'/', L'\\');
  if (absolute) {
    substitute = substitute.starts_with(L"\\\\") ? L"\\??\\UNC\\" + substitute.substr(2) : L"\\??\\" + substitute;
  }
  std::size_t bytes = (substitute.size() + print.size()) * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(LinkBuffer) + sizeof(ULONG) + bytes);
  int e = 0;
  if (buf.size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
    e = ENAMETOOLONG;
  } else {
    auto* head = reinterpret_cast<LinkBuffer*>(buf.data());
    head->tag = IO_REPARSE_TAG_SYMLINK;
    head->dataLength = static_cast<USHORT>(buf.size() - 8);
    head->substituteOffset = 0;
    head->substituteLength = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    head->printOffset = head->substituteLength;
    head->printLength = static_cast<USHORT>(print.size() * sizeof(wchar_t));
    ULONG flags = absolute ? 0 : kSymlinkRelative;
    unsigned char* at = buf.data() + sizeof(LinkBuffer);
    std::memcpy(at, &flags, sizeof flags);
    std::memcpy(at + sizeof flags, substitute.data(), head->substituteLength);
    std::memcpy(at + sizeof flags + head->substituteLength, print.data(), head->printLength);
    DWORD got = 0;
    if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got,
                         nullptr)) {
      e = errnoOfCode(GetLastError());
    }
  }
  // What was made for a link that could not be one goes again.
  if (e != 0) deleteOpen(h);
  CloseHandle(h);
  if (e != 0) return fail(pathErr("symlink", name, e));
  return {};
}

Result<FileInfo> Root::lstat(std::string_view name) const {
  auto p = parentOf("lstat", name);
  if (!p) return fail(p.error());
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("lstat", name, errnoOfStatus(st)));
  FileInfo fi;
  int e = infoOfHandle(h, p->base, fi);
  CloseHandle(h);
  if (e != 0) return fail(pathErr("lstat", name, e));
  return fi;
}

Result<FileInfo> Root::stat(std::string_view name) const {
  std::string cur(name);
  for (int hops = 0;; ++hops) {
    auto p = parentOf("stat", cur);
    if (!p) return fail(p.error());
    HANDLE h;
    NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
    if (st < 0) return fail(pathErr("stat", name, errnoOfStatus(st)));
    FileInfo fi;
    int e = infoOfHandle(h, "", fi);
    CloseHandle(h);
    if (e != 0) return fail(pathErr("stat", name, e));
    if (!fi.isSymlink()) {
      auto clean = cleanName("stat", name);
      fi.name = clean ? codec::pathBase(*clean) : std::string(name);
      return fi;
    }
    if (hops == kMaxLinks) return fail(pathErr("stat", name, ELOOP));
    auto read = readlink(cur);
    if (!read) return fail(read.error());
    std::string target = slashSeparated(*read);
    if (target.empty() || target[0] == '/' || target.find(':') != std::string::npos) {
      return fail(escapeErr("stat", name));
    }
    std::string next = codec::pathJoin(codec::pathDir(p->clean), target);
    if (escapes(next)) return fail(escapeErr("stat", name));
    cur = next;
  }
}

Status Root::chmod(std::string_view name, mode_t perm) const {
  auto p = parentOf("chmod", name);
  if (!p) return fail(p.error());
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("chmod", name, errnoOfStatus(st)));
  DWORD attrs = 0;
  int e = attributesOf(h, attrs);
  // As fchmodat refuses a link: the link is neither followed nor changed.
  if (e == 0 && (attrs & kLinkLike) != 0) e = EOPNOTSUPP;
  if (e == 0) e = setBasic(h, (perm & 0200) == 0, {}, {});
  CloseHandle(h);
  if (e != 0) return fail(pathErr("chmod", name, e));
  return {};
}

Status Root::chtimes(std::string_view name, TimePoint atime, TimePoint mtime) const {
  auto p = parentOf("chtimes", name);
  if (!p) return fail(p.error());
  HANDLE h;
  NTSTATUS st = openAt(p->dir.get(), wideBase(p->base), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, 0, h);
  if (st < 0) return fail(pathErr("chtimes", name, errnoOfStatus(st)));
  int e = setBasic(h, std::nullopt, ticksOf(atime), ticksOf(mtime));
  CloseHandle(h);
  if (e != 0) return fail(pathErr("chtimes", name, e));
  return {};
}

Result<std::vector<FileInfo>> Root::readDir(std::string_view name) const {
  auto f = openFile(name, O_RDONLY | O_DIRECTORY);
  if (!f) return fail(f.error());
  auto entries = listEntries(osHandle(f->fd()), name);
  if (!entries) return fail(entries.error());
  std::vector<FileInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(infoOf(e.attrs, e.size, e.mtime, std::move(e.name)));
  return out;
}

Status Root::walk(std::string_view name, const WalkFunc& fn) const {
  auto clean = cleanName("lstat", name);
  if (!clean) return fail(clean.error());
  auto info = lstat(*clean);
  if (!info) return fail(info.error());
  auto act = fn(*clean, *info);
  if (!act) return fail(act.error());
  if (!info->isDir() || *act == WalkAction::SkipDir) return {};
  auto dir = openFile(*clean, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  return walkDir(intOf(osHandle(dir->fd())), *clean, fn);
}

Status Root::walkDir(int dirfd, const std::string& path, const WalkFunc& fn) const {
  auto entries = listEntries(handleOf(dirfd), path);
  if (!entries) return fail(entries.error());
  for (auto& e : *entries) {
    std::string child = path == "." ? e.name : path + "/" + e.name;
    FileInfo fi = infoOf(e.attrs, e.size, e.mtime, e.name);
    auto act = fn(child, fi);
    if (!act) return fail(act.error());
    if (!fi.isDir() || *act == WalkAction::SkipDir) continue;
    // The handle is checked too: the listing may be older than what is
    // there now.
    HANDLE sub;
    if (int err = openDirAt(handleOf(dirfd), widen(e.name), FILE_OPEN, sub); err != 0) {
      return fail(pathErr("open", child, err));
    }
    Handle guard(sub, true);
    if (auto st = walkDir(intOf(sub), child, fn); !st) return st;
  }
  return {};
}

}  // namespace kelvo::rootdir
