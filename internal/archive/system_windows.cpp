#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "internal/archive/system.h"
#include "internal/base/win32.h"

namespace kelvo::archive::sys {
namespace {

using win32::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Symbolic links, junctions and every other reparse point count as links:
// the walk neither lists nor enters them, as it passes links by on POSIX
// systems.
constexpr DWORD kLinkLike = FILE_ATTRIBUTE_REPARSE_POINT;

// Sets errno from the last error, for callers that report errno values.
void setErrno() {
  int e = win32::errnoOf(GetLastError());
  errno = e != 0 ? e : EIO;
}

bool information(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  if (GetFileInformationByHandle(h, &info)) return true;
  setErrno();
  return false;
}

DirIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The information of the file at path; a final reparse point is opened
// itself unless follow is set.
std::optional<BY_HANDLE_FILE_INFORMATION> informationAt(const std::string& path, bool follow) {
  HANDLE h = CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setErrno();
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = information(h, info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return info;
}

// The folder at path opened for listing, a reparse point refused unless
// follow is set.
Result<HANDLE> openFolder(const std::string& path, bool follow, const std::string& shown) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", shown, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return fail(win32::pathError("open", shown, code));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (!follow && (info.dwFileAttributes & kLinkLike) != 0)) {
    CloseHandle(h);
    return fail(newError(osErrorText("open", shown, (info.dwFileAttributes & kLinkLike) != 0 ? ELOOP : ENOTDIR)));
  }
  return h;
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/' || dir.back() == ':')) return dir + name;
  return dir + "\\" + name;
}

}  // namespace

int openRead(const std::string& path, bool noFollow) {
  // Folders open too, so that fileStatus rather than the open says what a
  // name is, as on POSIX systems.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setErrno();
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    int e = errno;
    CloseHandle(h);
    errno = e;
  }
  return fd;
}

bool fileStatus(int fd, FileStatus& out) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    out = {};
    return true;
  }
  if (!information(h, info)) return false;
  // Go's modes of a Windows file: all may read, and write unless it is
  // read-only.
  out.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | kLinkLike)) == 0;
  out.perm = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}

std::optional<DirIdentity> dirIdentity(const std::string& path) {
  auto info = informationAt(path, true);
  if (!info || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
  return identityOf(*info);
}

Result<Dir> Dir::open(const std::string& path, const std::string& shown) {
  auto h = openFolder(path, true, shown);
  if (!h) return fail(h.error());
  return Dir(*h, path);
}

Result<Dir> Dir::openChild(const Dir& parent, const std::string& name, const std::string& shown) {
  std::string path = childPath(parent.path_, name);
  auto h = openFolder(path, false, shown);
  if (!h) return fail(h.error());
  return Dir(*h, std::move(path));
}

Dir::~Dir() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

Result<std::vector<Dir::Child>> Dir::children(const std::string& shown) const {
  std::vector<Child> out;
  // Listed through the open handle: the folder read is the one opened, even
  // when its name has been given to another since.
  alignas(8) unsigned char buf[64 * 1024];
  for (;;) {
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(handle_), FileFullDirectoryInfo, buf, sizeof buf)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return fail(win32::pathError("readdirent", shown, code));
    }
    for (std::size_t off = 0;;) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf + off);
      std::string name = win32::narrow(std::wstring_view(e->FileName, e->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != "..") {
        DWORD a = e->FileAttributes;
        Kind kind = (a & kLinkLike) != 0               ? Kind::other
                    : (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory
                    : (a & FILE_ATTRIBUTE_DEVICE) != 0    ? Kind::other
                                                          : Kind::regular;
        out.push_back(Child{std::move(name), kind});
      }
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
  return out;
}

Result<Dir::Kind> Dir::kind(const std::string& name, const std::string& shown) const {
  auto info = informationAt(childPath(path_, name), false);
  if (!info) return fail(newError(osErrorText("lstat", shown, errno)));
  DWORD a = info->dwFileAttributes;
  return (a & kLinkLike) != 0 ? Kind::other : (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::directory : Kind::regular;
}

std::optional<DirIdentity> Dir::identity(const std::string& name) const {
  auto info = informationAt(childPath(path_, name), false);
  if (!info) return std::nullopt;
  return identityOf(*info);
}

}  // namespace kelvo::archive::sys
