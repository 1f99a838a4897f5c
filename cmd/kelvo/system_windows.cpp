#include "cmd/kelvo/system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <csignal>

#include "internal/base/tempfiles.h"
#include "internal/base/win32.h"

namespace kelvo::program {

// Error reporting is never invoked for this process (nor the programs it
// starts, which inherit the mode), so it writes no dump of its memory.
void writeNoCoreFiles() { SetErrorMode(GetErrorMode() | SEM_NOGPFAULTERRORBOX); }

void reopenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    intptr_t h = _get_osfhandle(fd);
    if (h == -1 || h == -2) {
      int got = _open("NUL", _O_RDWR | _O_BINARY);
      if (got >= 0 && got != fd) {
        _dup2(got, fd);
        _close(got);
      }
    }
    // The C library's text mode would write "\r\n" for each "\n" and end
    // a read at a Ctrl+Z.
    _setmode(fd, _O_BINARY);
  }
}

void removeTempFilesOnEndingSignals() { removeTempFilesOnSignals({SIGTERM, SIGBREAK}); }

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace kelvo::program
