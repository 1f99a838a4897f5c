/*
 * Does with Win32 calls what the installer needs of the file system: tells a plain file from
 * anything else, writes a temporary file and moves it over its target. An access list stands in
 * for permission bits, so writeTemp fills a private file first and then lets copyAccess give it
 * the list of the file it will replace. Paths are UTF-8 text outside and widened at each system
 * call.
 */
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/win32.h"
#include "internal/mcp/install.h"
#include "internal/mcp/install_impl.h"

namespace kelvo::mcp {

using win32::widen;

Result<detail::Kind> detail::kindAt(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    // A missing parent directory also means that nothing has the name.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Kind::none;
    return fail(win32::pathError("lstat", path, code));
  }
  // Links, junctions and every other reparse point count as links.
  constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (a & kNotAFile) == 0 ? Kind::file : Kind::other;
}

namespace {

// Gives tmp the access list of like, as a copy of its permission bits
// would elsewhere: the client's file stays as open or as closed as it was.
Status copyAccess(const std::string& like, const std::string& tmp) {
  const std::wstring from = widen(like);
  DWORD n = 0;
  // Called without a buffer only to learn the size, so its failure is expected; n stays 0 when
  // even the size cannot be had.
  GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &n);
  std::vector<unsigned char> sd(n);
  if (n == 0 || !GetFileSecurityW(from.c_str(), DACL_SECURITY_INFORMATION, sd.data(), n, &n)) {
    return fail(win32::pathError("chmod", tmp, GetLastError()));
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
  // A protected list takes no entries from the directory above. That mark has to be requested by
  // its own flag, or the copy could inherit access that the original shuts out.
  if (GetSecurityDescriptorControl(sd.data(), &control, &revision) && (control & SE_DACL_PROTECTED) != 0) {
    what |= PROTECTED_DACL_SECURITY_INFORMATION;
  }
  if (!SetFileSecurityW(widen(tmp).c_str(), what, sd.data())) {
    return fail(win32::pathError("chmod", tmp, GetLastError()));
  }
  return {};
}

}  // namespace

// Private from the start: created with the owner-only access list of
// createTempFile.
Result<std::string> detail::writeTemp(const std::string& prefix, std::string_view data, const std::string& like) {
  auto made = createTempFile(prefix, "");
  if (!made) return fail(made.error());
  const std::string tmp = made->path;
  int fd = made->fd;
  Status st;
  while (st && !data.empty()) {
    // _write returns an int, so one call is held to 2^30 bytes; 3 GiB takes at least three rounds.
    int n = _write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30)));
    if (n < 0) {
      st = fail(pathError("write", tmp, errno));
    } else {
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (st && _commit(fd) != 0) st = fail(pathError("sync", tmp, errno));
  if (_close(fd) != 0 && st) st = fail(pathError("close", tmp, errno));
  // Comes after the close, so the content is complete before others may gain access. Without an
  // existing like the file keeps its private list.
  if (st && !like.empty() && GetFileAttributesW(widen(like).c_str()) != INVALID_FILE_ATTRIBUTES) {
    st = copyAccess(like, tmp);
  }
  if (!st) {
    DeleteFileW(widen(tmp).c_str());
    return fail(st.error());
  }
  return tmp;
}

Status detail::renameOver(const std::string& from, const std::string& to) {
  // Without the flag that allows copying, a move to another volume fails instead of turning into a
  // copy that could be seen half done.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::pathError("rename", to, GetLastError()));
  }
  return {};
}

void detail::removeFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

std::string programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "kelvo";
    // A result as long as the buffer means the path was cut, so the buffer doubles, from 260 to
    // 520 to 1040 characters, until the path fits.
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kelvo::mcp
