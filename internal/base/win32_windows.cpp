#include "internal/base/win32.h"

#include <shlobj.h>

#include <cerrno>
#include <random>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace kelvo::win32 {


std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return 0;
  }
}

std::string profileFolder() {
  PWSTR known = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known))) out = narrow(known);
  CoTaskMemFree(known);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buf), 0,
                           nullptr);
  std::string text = n != 0 && buf != nullptr ? narrow(std::wstring_view(buf, n)) : "";
  if (buf != nullptr) LocalFree(buf);
  text = std::string(trimSpace(text));
  if (text.empty()) return "error " + std::to_string(code);
  return text;
}

std::string phrase(DWORD code) {
  std::string text = systemMessage(code);
  if (text.ends_with('.')) text.pop_back();
  return lowerFirst(std::move(text));
}

Error pathError(std::string_view op, std::string_view path, DWORD code) {
  if (int err = errnoOf(code); err != 0) return kelvo::pathError(op, path, err);
  return errorf("{} {}: {}", op, path, phrase(code));
}

std::string tempSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string s(6, '\0');
  for (char& c : s) c = kLetters[pick(rng)];
  return s;
}

}  // namespace kelvo::win32

namespace {

// The destructors of thread_local objects run at a thread's end from a
// pthread key of libstdc++, and the storage of those objects (GCC's
// emulated TLS) is freed by a key of its own; winpthreads runs keys in the
// order they were made. emutls makes its key at the first thread_local
// reached, libstdc++ at the first destructor registered, which comes
// after: every destructor then ran on freed storage. Registering one empty
// destructor before any constructor of the program runs makes libstdc++'s
// key the first.
extern "C" int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso);

void nothing(void*) {}

__attribute__((constructor(101))) void destructorsBeforeStorage() { __cxa_thread_atexit(nothing, nullptr, nullptr); }

}  // namespace
