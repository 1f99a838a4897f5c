/*
 * Provides the system layer on Win32: paths are widened for the wide calls, and most failures are
 * turned into errno values for callers that expect them. Files are opened as handles and handed
 * out as C library descriptors, while a lock is handed out as the handle itself. lockIn checks the
 * directory before lockAt locks a file in it, and the lock lasts until unlock closes the handle. A
 * new file is made under a temporary name and then moved to its own.
 */
#include "internal/cli/system/system.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/win32.h"

namespace kelvo::cli::system {
namespace {

using win32::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Sets errno from the last error, for callers that report errno values.
void setErrno(DWORD code = GetLastError()) {
  int e = win32::errnoOf(code);
  // A code without an errno of its own becomes EIO, so a failure does not leave errno at zero.
  errno = e != 0 ? e : EIO;
}

// The handle as a descriptor of the C library, in binary mode; -1 with
// errno (the handle closed).
int descriptorOf(HANDLE h, int flags) {
  // On success the descriptor owns the handle, and _close releases both; on failure the handle is
  // still ours and is closed here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    int e = errno;
    CloseHandle(h);
    errno = e;
  }
  return fd;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The last element of path and what comes before it (with its separator).
std::pair<std::string, std::string> splitName(const std::string& path) {
  // "a/b.txt" splits into "a/" and "b.txt". A colon ends the search too, so "C:x" gives "C:" and
  // "x"; a bare name leaves the first part empty.
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1]) && path[i - 1] != ':') --i;
  return {path.substr(0, i), path.substr(i)};
}

// Go's modes of a Windows file: all may read, and write unless it is
// read-only; folders may be entered.
mode_t modeOf(DWORD attributes) {
  bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  // A reparse point gets permission bits but no type, so statPath reports it as neither directory
  // nor regular file. This test comes before the directory one because a directory link carries
  // both attributes.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return readOnly ? 0444 : 0666;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return S_IFDIR | (readOnly ? 0555 : 0777);
  return S_IFREG | (readOnly ? 0444 : 0666);
}

// Volume serial number and file index together identify a file, so two open handles with equal
// values lead to the same one.
struct fileId {
  DWORD volume = 0;
  DWORD high = 0, low = 0;
  bool operator==(const fileId&) const = default;
};

bool idOf(HANDLE h, fileId& out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  out = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// True when the directory's owner is the user this process runs as.
bool ownedByUs(HANDLE dir) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(dir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD n = 0;
    // The first call only asks for the size, since the SID behind TOKEN_USER varies in length; n
    // stays zero if no size comes back.
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<unsigned char> user(n);
    if (n != 0 && GetTokenInformation(token, TokenUser, user.data(), n, &n)) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
    }
    CloseHandle(token);
  }
  // owner points into sd, so sd is freed only after the comparison.
  LocalFree(sd);
  return ours;
}

// The lock file name of the directory dir, made when missing, locked
// exclusively (waiting for it, or not). A sweep may have removed it while
// we waited: removed, it is only pending deletion while we hold it open,
// or another file has the name by now.
HANDLE lockAt(const std::string& dir, const char* name, bool wait) {
  const std::wstring path = widen(childPath(dir, name));
  // Shared for deletion: the holder removes the file before it lets go.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setErrno();
    return INVALID_HANDLE_VALUE;
  }
  auto refuse = [h](int e) {
    CloseHandle(h);
    errno = e;
    return INVALID_HANDLE_VALUE;
  };
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    setErrno();
    return refuse(errno);
  }
  // The open above takes a link itself rather than its target, so a link is refused here instead
  // of being locked.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return refuse(ELOOP);
  // The range starts at offset zero and both halves of its length are MAXDWORD, so it covers an
  // empty lock file as well. The handle is not opened for overlapped work, so with wait the call
  // blocks until the lock is had or fails.
  OVERLAPPED whole{};
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return refuse(EWOULDBLOCK);
    setErrno(code);
    return refuse(errno);
  }
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending) {
    return refuse(ENOENT);
  }
  fileId held, named;
  HANDLE again = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Any failed step counts as a different file and ends in ENOENT, so a lock is returned only when
  // the name is shown to lead to the file held.
  bool same = again != INVALID_HANDLE_VALUE && idOf(h, held) && idOf(again, named) && held == named;
  if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  if (!same) return refuse(ENOENT);
  return h;
}

}  // namespace

const char* const kFallbackEditor = "notepad";

std::string childPath(const std::string& dir, std::string_view name) {
  // A separator or drive colon at the end of dir already serves as the joint: "C:" and "x" give
  // "C:x", where a backslash would turn a drive-relative path into one from the root.
  if (!dir.empty() && (isSeparator(dir.back()) || dir.back() == ':')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

std::string slashPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

int openRead(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    setErrno();
    return -1;
  }
  return descriptorOf(h, _O_RDONLY);
}

// With truncate an existing file is emptied in place, and only a missing one goes on to the steps
// that make a new file. Without truncate an existing path fails. The mode is ignored.
int createFile(const std::string& path, mode_t, bool truncate) {
  if (truncate) {
    // An existing file keeps its access list; a new one is private.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return descriptorOf(h, _O_WRONLY);
    if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      setErrno();
      return -1;
    }
  }
  // Made private under a name of its own beside path, then given path
  // unless something has it by then: created exclusively, as O_EXCL does.
  auto [dir, base] = splitName(path);
  // For "out/key" the prefix is "out/.key.new-": the temporary file sits in the target's own
  // directory, so the move is a rename within it.
  auto made = createTempFile(dir + "." + base + ".new-", "");
  if (!made) {
    // The errno is chosen from the state of the directory, not from createTempFile's error: ENOENT
    // when its attributes cannot be read, ENOTDIR when it is something else, EACCES otherwise.
    DWORD a = GetFileAttributesW(widen(dir.empty() ? "." : dir).c_str());
    errno = a == INVALID_FILE_ATTRIBUTES ? ENOENT : (a & FILE_ATTRIBUTE_DIRECTORY) == 0 ? ENOTDIR : EACCES;
    return -1;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails when path exists, which is what makes the
  // creation exclusive. The descriptor stays open across the rename and then refers to the file
  // under its final name.
  if (!MoveFileExW(widen(made->path).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    ::_close(made->fd);
    DeleteFileW(widen(made->path).c_str());
    setErrno(code);
    return -1;
  }
  return made->fd;
}

// Reports success without doing anything, so shared callers need no special case here.
bool setMode(int, mode_t) { return true; }

void removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

bool makeDir(const std::string& path, mode_t) {
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
  setErrno();
  return false;
}

bool statPath(const std::string& path, bool followLinks, PathInfo& out) {
  const std::wstring w = widen(path);
  DWORD attributes = 0;
  std::int64_t size = 0;
  if (followLinks) {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory; as
    // FILE_FLAG_OPEN_REPARSE_POINT is absent, the open goes through links to their target.
    HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      setErrno();
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info);
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!ok) {
      setErrno(code);
      return false;
    }
    // The link has been followed by now, so its bit is cleared; left set, it would make modeOf
    // give the target no type.
    attributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  } else {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
      setErrno();
      return false;
    }
    attributes = data.dwFileAttributes;
    size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  }
  out.mode = modeOf(attributes);
  out.dir = S_ISDIR(out.mode);
  out.regular = S_ISREG(out.mode);
  out.size = out.regular ? size : 0;
  return true;
}

bool makeTempDir(std::string& templ) {
  if (templ.size() < 6) {
    errno = EINVAL;
    return false;
  }
  for (int tries = 0;; ++tries) {
    // The last six characters of templ are a placeholder, filled anew on each try. A taken name is
    // retried while tries is below 100, so at most 101 names are tried, and templ changes only on
    // success.
    std::string name = templ.substr(0, templ.size() - 6) + win32::tempSuffix();
    if (!CreateDirectoryW(widen(name).c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_ALREADY_EXISTS && tries < 100) continue;
      setErrno(code);
      return false;
    }
    // The owner's alone before anything is put in it, as mkdtemp's 0700.
    if (!makePrivateDirs(name, name)) {
      RemoveDirectoryW(widen(name).c_str());
      errno = EACCES;
      return false;
    }
    templ = std::move(name);
    return true;
  }
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(widen(childPath(dir, "*")).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::string name = win32::narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

lockHandle lockIn(const std::string& dir, const char* name, bool wait, bool ownOnly) {
  // The folder itself, never through a link or another reparse point.
  HANDLE d = CreateFileW(widen(dir).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (d == INVALID_HANDLE_VALUE) {
    setErrno();
    return kNoLock;
  }
  // The open above asks for READ_CONTROL because ownedByUs reads the owner through this handle.
  // The checks below stop at the first refusal, which sets errno.
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE lock = INVALID_HANDLE_VALUE;
  if (!GetFileInformationByHandle(d, &info)) {
    setErrno();
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    errno = ELOOP;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
  } else if (ownOnly && !ownedByUs(d)) {
    errno = EPERM;
  } else {
    lock = lockAt(dir, name, wait);
  }
  int e = errno;
  CloseHandle(d);
  errno = e;
  return lock == INVALID_HANDLE_VALUE ? kNoLock : reinterpret_cast<lockHandle>(lock);
}

void unlock(lockHandle lock) {
  if (lock != kNoLock) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

std::string hostName() {
  DWORD n = 0;
  // This call fails by design and leaves in n the length with the terminator. The second sets n to
  // the length without it, so the resize drops the terminator.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring name(n, L'\0');
  if (n == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) return "";
  name.resize(n);
  return win32::narrow(name);
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(errorf("GetModuleFileNameW: {}", win32::phrase(GetLastError())));
    // A result as large as the buffer means the path was cut, so the buffer doubles and the call
    // is repeated: 260, 520, 1040 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Windows has no SIGPIPE: a write to a broken pipe just returns an error.
void ignoreBrokenPipes() {}

}  // namespace kelvo::cli::system
