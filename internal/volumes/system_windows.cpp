#include "internal/volumes/system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "internal/base/win32.h"

namespace kelvo::volumes::sys {

int openArchive(const std::string& path) {
  // Shared for deletion too: the archive may be a temporary file that its
  // writer removes while it is read.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    int e = win32::errnoOf(GetLastError());
    errno = e != 0 ? e : EIO;
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    int e = errno;
    CloseHandle(h);
    errno = e;
  }
  return fd;
}

}  // namespace kelvo::volumes::sys
