#include "internal/base/file.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "internal/base/file_impl.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using win32::widen;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// What 0600 files and 0700 directories are on POSIX systems: security
// descriptors whose access list grants the current user alone full access
// and takes nothing from the parent folder (the directory's passes on to
// what is made inside it). Made once per process; error is the code of the
// failure when the user's identity could not be read.
struct PrivateSecurity {
  PSECURITY_DESCRIPTOR file = nullptr;
  PSECURITY_DESCRIPTOR dir = nullptr;
  DWORD error = 0;
};

const PrivateSecurity& privateSecurity() {
  static const PrivateSecurity made = [] {
    PrivateSecurity p;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      p.error = GetLastError();
      return p;
    }
    DWORD n = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &n);
    std::vector<unsigned char> user(n);
    wchar_t* sid = nullptr;
    if (n == 0 || !GetTokenInformation(token, TokenUser, user.data(), n, &n) ||
        !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      p.error = GetLastError();
      CloseHandle(token);
      return p;
    }
    CloseHandle(token);
    const std::wstring who = sid;
    LocalFree(sid);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((L"D:P(A;;FA;;;" + who + L")").c_str(), SDDL_REVISION_1,
                                                              &p.file, nullptr) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW((L"D:P(A;OICI;FA;;;" + who + L")").c_str(),
                                                              SDDL_REVISION_1, &p.dir, nullptr)) {
      p.error = GetLastError();
    }
    return p;
  }();
  return made;
}

// The security attributes of a new private file or directory, or the
// failure as "OP PATH: cause".
Result<SECURITY_ATTRIBUTES> privateAttributes(bool directory, std::string_view op, std::string_view path) {
  const PrivateSecurity& p = privateSecurity();
  if (p.error != 0) return fail(win32::pathError(op, path, p.error));
  return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), directory ? p.dir : p.file, FALSE};
}

bool isDirectory(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The file a symbolic link (or another reparse point that stands for a
// name) finally reaches, so that the file is replaced and the link kept;
// the path itself when it is none, or when the chain ends nowhere.
std::string followLinks(const std::string& path) {
  const std::wstring w = widen(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return path;
  HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring final(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= final.size()) return path;
  final.resize(n);
  // "\\?\C:\dir\file", "\\?\UNC\server\share\file": the forms without the
  // prefix read as every program reads them.
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final = L"\\\\" + final.substr(8);
  } else if (final.starts_with(L"\\\\?\\")) {
    final = final.substr(4);
  }
  return win32::narrow(final);
}

// The directory part of path up to its last separator, and the name after
// it.
std::pair<std::string, std::string> splitName(const std::string& path) {
  std::size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1]) && path[i - 1] != ':') --i;
  return {path.substr(0, i), path.substr(i)};
}

}  // namespace

// Go's os.MkdirAll, as file_posix.cpp makes it, with either separator.
Status detail::mkdirAllWith(const std::string& path, mode_t perm, bool tightenCreated) {
  const std::wstring w = widen(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && isSeparator(path[i - 1])) --i;
  std::size_t j = i;
  while (j > 0 && !isSeparator(path[j - 1])) --j;
  if (j > 1) {
    if (auto s = mkdirAllWith(path.substr(0, j - 1), perm, tightenCreated); !s) return s;
  }
  SECURITY_ATTRIBUTES sa{};
  if (tightenCreated) {
    auto made = privateAttributes(true, "mkdir", path);
    if (!made) return fail(made.error());
    sa = *made;
  }
  if (!CreateDirectoryW(w.c_str(), tightenCreated ? &sa : nullptr)) {
    DWORD code = GetLastError();
    if (isDirectory(w)) return {};
    return fail(win32::pathError("mkdir", path, code));
  }
  return {};
}

PSECURITY_DESCRIPTOR win32::privateFileSecurity(DWORD& error) {
  const PrivateSecurity& p = privateSecurity();
  error = p.error;
  return p.error != 0 ? nullptr : p.file;
}

Status detail::tighten(const std::string& dir) {
  const PrivateSecurity& p = privateSecurity();
  if (p.error != 0) return fail(win32::pathError("chmod", dir, p.error));
  if (!SetFileSecurityW(widen(dir).c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, p.dir)) {
    return fail(win32::pathError("chmod", dir, GetLastError()));
  }
  return {};
}

// Go's os.TempDir on Windows: GetTempPath's folder (TMP, TEMP, USERPROFILE
// or the Windows folder) without its final separator.
std::string tempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  }
  buf.resize(n <= buf.size() ? n : 0);
  if (buf.size() > 1 && buf.back() == L'\\' && buf[buf.size() - 2] != L':') buf.pop_back();
  return win32::narrow(buf);
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  const std::wstring w = widen(path);
  // Shared for deletion too: a writer may replace the file while it is read.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    // A folder cannot be opened as a file; POSIX systems open it and fail
    // the read.
    if (code == ERROR_ACCESS_DENIED && isDirectory(w)) return fail(pathError("read", path, EISDIR));
    return fail(win32::pathError("open", path, code));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return fail(win32::pathError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return std::optional<std::string>(std::move(out));
}

Status writePrivateFile(const std::string& path, std::string_view data, const std::string& root) {
  std::string target = followLinks(path);
  if (auto s = makePrivateDirs(detail::parentDir(target), root); !s) return s;
  auto sa = privateAttributes(false, "open", path);
  if (!sa) return fail(sa.error());

  // Beside the target, so that the move stays in one folder; private from
  // the start, so the content is never readable by others.
  auto [beside, base] = splitName(target);
  std::string tmp;
  std::wstring wtmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int tries = 0; h == INVALID_HANDLE_VALUE; ++tries) {
    tmp = beside + "." + base + ".tmp-" + win32::tempSuffix();
    wtmp = widen(tmp);
    h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, &*sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || tries >= 100)) {
      return fail(win32::pathError("open", path, GetLastError()));
    }
  }
  auto abandon = [&](std::string_view op, DWORD code) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wtmp.c_str());
    return fail(win32::pathError(op, path, code));
  };
  std::size_t off = 0;
  while (off < data.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr)) return abandon("write", GetLastError());
    off += n;
  }
  if (!FlushFileBuffers(h)) return abandon("write", GetLastError());
  if (!CloseHandle(h)) {
    h = INVALID_HANDLE_VALUE;
    return abandon("write", GetLastError());
  }
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(wtmp.c_str(), widen(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon("rename", GetLastError());
  }
  return {};
}

Result<TempFile> createTempFile(const std::string& prefix, const std::string& suffix) {
  const std::string shown = prefix + "*" + suffix;
  auto sa = privateAttributes(false, "createtemp", shown);
  if (!sa) return fail(sa.error());
  for (int tries = 0;; ++tries) {
    std::string name = prefix + win32::tempSuffix() + suffix;
    // Shared for deletion: the file may be removed while it is still open.
    HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &*sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS && tries < 100) continue;
      return fail(win32::pathError("createtemp", shown, code));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      int e = errno;
      CloseHandle(h);
      DeleteFileW(widen(name).c_str());
      return fail(pathError("createtemp", shown, e));
    }
    return TempFile{fd, std::move(name)};
  }
}

void removeStaleTemporaries(const std::string& path) {
  std::string target = followLinks(path);
  auto [beside, base] = splitName(target);
  std::string dir = beside.empty() ? "." : beside;
  if (!isSeparator(dir.back()) && dir.back() != ':') dir += '\\';
  const std::string prefix = "." + base + ".tmp-";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(widen(dir + "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // Only a file: neither a folder nor a link of that name.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    const std::string name = win32::narrow(found.cFileName);
    // The six letters and digits of writePrivateFile, and nothing else.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      continue;
    }
    DeleteFileW(widen(dir + name).c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// Go's filepath.Dir: the path up to its last element, cleaned; "." for a
// name alone.
std::string detail::parentDir(const std::string& path) {
  fs::path parent = nativePath(path).parent_path().lexically_normal();
  return parent.empty() ? "." : utf8Of(parent);
}

Result<bool> detail::createLockFile(const std::string& path) {
  auto sa = privateAttributes(false, "open", path);
  if (!sa) return fail(sa.error());
  const std::wstring w = widen(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, &*sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  DWORD code = GetLastError();
  // A lock file being removed while another process still has it open
  // refuses access until the last handle goes: the lock is still held.
  if (code == ERROR_FILE_EXISTS || (code == ERROR_ACCESS_DENIED && GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES)) {
    return false;
  }
  return fail(win32::pathError("open", path, code));
}

void detail::removeLockFile(const std::string& path) { DeleteFileW(widen(path).c_str()); }

}  // namespace kelvo
