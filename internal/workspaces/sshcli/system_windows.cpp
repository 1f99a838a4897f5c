#include "internal/workspaces/sshcli/system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/win32.h"
#include "internal/codec/path.h"
#include "internal/workspaces/sshcli/config.h"

namespace kelvo::sshcli::sys {

namespace {

using win32::widen;

bool isGone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Owner-only, as file.h's private files: through the open handle, so a file
// put in its place meanwhile is never touched.
bool makeHandlePrivate(HANDLE h, DWORD& code) {
  PSECURITY_DESCRIPTOR sd = win32::privateFileSecurity(code);
  if (sd == nullptr) return false;
  if (SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd)) return true;
  code = GetLastError();
  return false;
}

}  // namespace

const char* const kNullDevice = "NUL";

Result<int> openNullDevice() {
  int null = _wopen(L"NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (null < 0) return fail(pathError("open", kNullDevice, errno));
  return null;
}

// OpenSSH for Windows starts ProxyCommand's line as a command line, whose
// words Windows' rules read.
std::string proxyCommandWord(std::string_view s) { return proxyQuote(s); }

Result<bool> nothingAt(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD code = GetLastError();
  if (!isGone(code)) return fail(win32::pathError("lstat", path, code));
  return true;
}

bool isRegularFile(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// A reparse point (a symbolic link, a junction) is opened itself, not
// followed, and refused as a link is.
Result<int> openRegular(const std::string& path, bool makePrivate, const Error& notRegular) {
  const DWORD access = GENERIC_READ | (makePrivate ? WRITE_DAC | READ_CONTROL : 0);
  HANDLE h = CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", path, GetLastError()));
  auto failWith = [&](Error e) -> Result<int> {
    CloseHandle(h);
    return fail(std::move(e));
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return failWith(win32::pathError("stat", path, GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      GetFileType(h) != FILE_TYPE_DISK) {
    return failWith(notRegular);
  }
  DWORD code = 0;
  if (makePrivate && !makeHandlePrivate(h, code)) return failWith(win32::pathError("chmod", path, code));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) return failWith(pathError("open", path, errno));
  return fd;
}

// The temporary file is private from its start (createTempFile); moved into
// place without replacing, so a file already there, a concurrent creator's,
// wins whole.
Status publishFile(const std::string& path, std::string_view text) {
  auto tmp = createTempFile(codec::pathDir(path) + "/.kelvo-key-", "");
  if (!tmp) return fail(tmp.error());
  struct removeTemp {
    const std::string& p;
    ~removeTemp() { DeleteFileW(widen(p).c_str()); }
  } cleanup{tmp->path};
  auto failWith = [&](std::string_view op, int e) -> Status {
    _close(tmp->fd);
    return fail(pathError(op, tmp->path, e));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    int n = _write(tmp->fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (n < 0) return failWith("write", errno);
    done += static_cast<std::size_t>(n);
  }
  if (_commit(tmp->fd) != 0) return failWith("sync", errno);
  if (_close(tmp->fd) != 0) return fail(pathError("close", tmp->path, errno));
  if (!MoveFileExW(widen(tmp->path).c_str(), widen(path).c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return fail(win32::pathError("link", path, code));
  }
  return {};
}

}  // namespace kelvo::sshcli::sys
