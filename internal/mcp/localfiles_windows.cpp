// Local files on Windows: paths are the system's full paths (a drive or a
// share, "\" between names), compared as the file system compares names,
// whatever the case of their letters; files are known by volume and file
// index, as device and inode elsewhere.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <vector>

#include <fmt/format.h>

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/win32.h"
#include "internal/mcp/localfiles.h"
#include "internal/mcp/localfiles_impl.h"

namespace kelvo::mcp {

namespace {

using win32::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The length of the root of a full path: "C:\" or "\\server\share\".
std::size_t rootLength(std::wstring_view p) {
  if (p.size() >= 3 && p[1] == L':' && isSeparator(p[2])) return 3;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    std::size_t i = 2, parts = 0;
    while (i < p.size() && parts < 2) {
      if (isSeparator(p[i])) ++parts;
      ++i;
    }
    return i;
  }
  return 0;
}

// The file's handle, links followed, for its identity or final name; only
// its attributes are asked for, so a file nobody may read still opens.
HANDLE openFollowing(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

// The name the system gives an open file, without the "\\?\" of its own
// form.
std::optional<std::wstring> finalName(HANDLE h) {
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= name.size()) return std::nullopt;
  name.resize(n);
  if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + name.substr(8);
  if (name.starts_with(L"\\\\?\\")) return name.substr(4);
  return name;
}

struct FileId {
  unsigned long long volume, index;
};

std::optional<FileId> identityOf(HANDLE h, bool* directory = nullptr) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  if (directory != nullptr) *directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return FileId{info.dwVolumeSerialNumber,
                  (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

Result<std::string> absolutePath(std::string_view path) {
  const std::wstring w = widen(path.empty() ? std::string_view(".") : path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (n == 0 || n >= full.size()) return fail(win32::pathError("getwd", std::string(path), GetLastError()));
  full.resize(n);
  while (full.size() > rootLength(full) && isSeparator(full.back())) full.pop_back();
  return win32::narrow(full);
}

std::vector<std::string> detail::protectedHomes(const Registry& r) {
  const std::optional<std::string> env = getEnv("USERPROFILE");
  const bool envHome = env && !env->empty();
  std::vector<std::string> homes;
  homes.push_back(!r.Home.empty() ? r.Home : envHome ? *env : ".");
  if (!envHome) {
    if (std::string h = win32::profileFolder(); !h.empty()) homes.push_back(std::move(h));
  }
  return homes;
}

std::string detail::joinPath(const std::string& base, std::string_view name) {
  if (!base.empty() && (base.back() == '\\' || base.back() == '/')) return base + std::string(name);
  return base + "\\" + std::string(name);
}

// The longest part that exists resolved by the system, the rest as
// written. A final link that leads nowhere stays as it is: the writes here
// replace a link by renaming over it rather than write through it.
std::string detail::resolved(const std::string& abs) {
  std::wstring head = widen(abs), tail;
  for (;;) {
    HANDLE h = openFollowing(head);
    if (h != INVALID_HANDLE_VALUE) {
      std::optional<std::wstring> name = finalName(h);
      CloseHandle(h);
      if (name) {
        if (tail.empty()) return win32::narrow(*name);
        if (!name->empty() && !isSeparator(name->back())) *name += L'\\';
        return win32::narrow(*name + tail);
      }
    }
    std::size_t cut = head.size();
    while (cut > rootLength(head) && !isSeparator(head[cut - 1])) --cut;
    if (cut <= rootLength(head)) return abs;
    std::wstring name = head.substr(cut);
    tail = tail.empty() ? name : name + L"\\" + tail;
    head.resize(cut - 1);
  }
}

// As the file system compares names: the same letters whatever their case
// (the system's own upper-case table), either separator.
bool detail::within(std::string_view path, std::string_view dir) {
  std::wstring p = widen(path), d = widen(dir);
  for (std::wstring* s : {&p, &d}) {
    for (wchar_t& c : *s) {
      if (c == L'/') c = L'\\';
    }
  }
  while (d.size() > rootLength(d) && d.back() == L'\\') d.pop_back();
  if (d.empty() || p.size() < d.size()) return false;
  if (CompareStringOrdinal(p.data(), static_cast<int>(d.size()), d.data(), static_cast<int>(d.size()), TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  return p.size() == d.size() || d.back() == L'\\' || p[d.size()] == L'\\';
}

std::pair<std::string, std::string> splitPath(const std::string& abs) {
  const std::wstring w = widen(abs);
  std::size_t cut = w.size();
  while (cut > 0 && !isSeparator(w[cut - 1])) --cut;
  std::wstring dir = w.substr(0, cut);
  if (dir.size() > rootLength(dir) && isSeparator(dir.back())) dir.pop_back();
  return {win32::narrow(dir), win32::narrow(w.substr(cut))};
}

bool nameTaken(const std::string& abs) { return GetFileAttributesW(widen(abs).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDirectory(const std::string& abs) {
  HANDLE h = openFollowing(widen(abs));
  if (h == INVALID_HANDLE_VALUE) return false;
  bool directory = false;
  bool known = identityOf(h, &directory).has_value();
  CloseHandle(h);
  return known && directory;
}

Result<LocalFile> openRegular(const std::string& abs, const std::string& shown) {
  // Folders open too, so that they are refused as what they are.
  HANDLE h = CreateFileW(widen(abs).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", shown, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  // A device (CON, NUL, a pipe) is not read: only a file on a disk is.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(h);
    return fail(errorf("{} is not a regular file", shown));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    int e = errno;
    CloseHandle(h);
    return fail(kelvo::pathError("open", shown, e));
  }
  return LocalFile{fd, static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                                 info.nFileSizeLow)};
}

ProtectedFiles ProtectedFiles::of(const Registry& r) {
  ProtectedFiles out;
  std::vector<std::wstring> folders;
  for (const std::string& dir : protectedDirs(r)) folders.push_back(widen(detail::resolved(dir)));
  while (!folders.empty()) {
    const std::wstring folder = std::move(folders.back());
    folders.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      const bool link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // Folder links are not entered: what they lead to is not in here.
        if (!link) folders.push_back(path);
        continue;
      }
      HANDLE h = openFollowing(path);
      if (h == INVALID_HANDLE_VALUE) continue;
      bool directory = false;
      std::optional<FileId> id = identityOf(h, &directory);
      CloseHandle(h);
      if (id && !directory) out.files_.try_emplace({id->volume, id->index}, win32::narrow(path));
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  return out;
}

Status ProtectedFiles::refuse(const std::string& abs, int fd) const {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::optional<FileId> id = h != INVALID_HANDLE_VALUE ? identityOf(h) : std::nullopt;
  if (!id) return fail(win32::pathError("stat", abs, h != INVALID_HANDLE_VALUE ? GetLastError() : ERROR_INVALID_HANDLE));
  auto it = files_.find({id->volume, id->index});
  if (it == files_.end()) return {};
  return fail(errorf("{} is the same file as {}, which holds this machine's credentials and keys; the MCP tools do not "
                     "read or write there",
                     abs, it->second));
}

}  // namespace kelvo::mcp
