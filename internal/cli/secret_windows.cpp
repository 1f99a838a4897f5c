// The hidden line read from a console: the console's own line editing
// would block until Enter whatever happens meanwhile, so the keys are read
// as input records while an event that the run context's end sets is
// waited on with them. Ctrl+C stays the console's (processed input): it
// reaches the run context through the console's handler, never the line.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <functional>

#include <openssl/crypto.h>

#include "internal/base/win32.h"
#include "internal/cli/secret.h"

namespace kelvo::cli {
namespace {

Error terminalError(DWORD code) { return errorf("read the terminal: {}", win32::phrase(code)); }

// Drops the last character (UTF-8) of the line.
void eraseLast(secretBuffer& line) {
  std::size_t n = line.size();
  while (n > 0 && (static_cast<unsigned char>(line.view()[n - 1]) & 0xC0) == 0x80) --n;
  line.truncate(n > 0 ? n - 1 : 0);
}

}  // namespace

Result<secretBuffer> readHiddenLine(const Context& ctx, int fd, std::size_t max, std::string label) {
  HANDLE in = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD saved = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) return fail(terminalError(GetLastError()));
  DWORD quiet = (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
  if (!SetConsoleMode(in, quiet)) return fail(terminalError(GetLastError()));
  // The mode comes back on every road out, a Ctrl+C included.
  struct restore {
    HANDLE h;
    DWORD mode;
    ~restore() { SetConsoleMode(h, mode); }
  } restorer{in, saved};

  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake == nullptr) return fail(terminalError(GetLastError()));
  struct closer {
    HANDLE h;
    ~closer() { CloseHandle(h); }
  } closeWake{wake};
  auto stop = ctx.afterFunc([wake] { SetEvent(wake); });
  struct unregister {
    std::function<bool()>& f;
    ~unregister() { f(); }
  } unreg{stop};

  secretBuffer line(std::move(label), std::min<std::size_t>(max, 256));
  INPUT_RECORD records[64];
  struct wipeRecords {
    INPUT_RECORD* r;
    std::size_t n;
    ~wipeRecords() { OPENSSL_cleanse(r, n); }
  } wiper{records, sizeof records};
  wchar_t high = 0;  // the first half of a surrogate pair
  for (;;) {
    HANDLE handles[2] = {in, wake};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w == WAIT_FAILED) return fail(terminalError(GetLastError()));
    if (w == WAIT_OBJECT_0 + 1 || ctx.done()) return fail(ctx.cause().value_or(canceledError()));
    DWORD got = 0;
    if (!ReadConsoleInputW(in, records, static_cast<DWORD>(std::size(records)), &got)) {
      return fail(terminalError(GetLastError()));
    }
    for (DWORD i = 0; i < got; ++i) {
      if (records[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      wchar_t c = key.uChar.UnicodeChar;
      if (!key.bKeyDown || c == 0) continue;
      // Enter ends the line, and so does Ctrl+Z, the end of input here.
      if (c == L'\r' || c == L'\n' || c == 0x1A) return line;
      if (c == L'\b') {
        eraseLast(line);
        continue;
      }
      wchar_t units[2] = {c, 0};
      int count = 1;
      if (c >= 0xD800 && c < 0xDC00) {
        high = c;
        continue;
      }
      if (c >= 0xDC00 && c < 0xE000 && high != 0) {
        units[0] = high;
        units[1] = c;
        count = 2;
      }
      high = 0;
      for (WORD r = 0; r < std::max<WORD>(key.wRepeatCount, 1); ++r) {
        char bytes[8];
        int n = WideCharToMultiByte(CP_UTF8, 0, units, count, bytes, sizeof bytes, nullptr, nullptr);
        if (n > 0 && line.size() < max) line.append(std::string_view(bytes, std::min<std::size_t>(n, max - line.size())));
        OPENSSL_cleanse(bytes, sizeof bytes);
      }
      OPENSSL_cleanse(units, sizeof units);
    }
  }
}

}  // namespace kelvo::cli
