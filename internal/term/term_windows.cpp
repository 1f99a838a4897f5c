#include "internal/term/term.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <mutex>

#include "internal/base/win32.h"

namespace kelvo::term {

namespace {

HANDLE handleOf(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Raw mode's state, which the console handler reads: set before it is
// installed, cleared after it is gone. The output's mode is restored only
// when it was changed.
HANDLE g_in = INVALID_HANDLE_VALUE, g_out = INVALID_HANDLE_VALUE;
DWORD g_savedIn = 0, g_savedOut = 0;
bool g_outChanged = false;
std::atomic<bool> g_raw{false};
std::mutex g_rawMu;

void putBack() {
  SetConsoleMode(g_in, g_savedIn);
  if (g_outChanged) SetConsoleMode(g_out, g_savedOut);
}

// Ctrl+Break, closing the console, logging off and shutting down stand for
// SIGQUIT, SIGHUP and SIGTERM: the console is put back as it was, and the
// event goes on to the handlers before (in the end the system's).
BOOL WINAPI onEndEvent(DWORD event) {
  if (event != CTRL_C_EVENT && g_raw.exchange(false)) putBack();
  return FALSE;
}

// The window of the console's screen buffer: h's own, or for an input
// handle the console's active one.
Result<CONSOLE_SCREEN_BUFFER_INFO> screenOf(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(h, &info)) return info;
  DWORD err = GetLastError(), mode = 0;
  if (GetConsoleMode(h, &mode)) {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(out, &info);
    err = GetLastError();
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (ok) return info;
  }
  return fail(errorf("get terminal size: {}", win32::phrase(err)));
}

// Windows tells of a new window size only among the console's input
// events, which are the reader's; the size is read again this often.
constexpr DWORD kSizePollMs = 250;
HANDLE g_sizeStop = nullptr;
std::atomic<bool> g_sizeActive{false};

}  // namespace

bool isTerminal(int fd) {
  DWORD mode = 0;
  HANDLE h = handleOf(fd);
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

Result<Size> getSize(int fd) {
  auto info = screenOf(handleOf(fd));
  if (!info) return fail(info.error());
  const SMALL_RECT& w = info->srWindow;
  return Size{static_cast<std::uint16_t>(w.Right - w.Left + 1), static_cast<std::uint16_t>(w.Bottom - w.Top + 1)};
}

// Input without echo, line editing or Ctrl+C's event, its keys as virtual
// terminal sequences; output that reads the remote side's sequences and
// moves to a new line only where it is told (as a terminal without output
// processing).
Result<std::unique_ptr<RawMode>> RawMode::enable(int fd) {
  std::lock_guard lk(g_rawMu);
  if (g_raw) return fail(errorf("make terminal raw: a terminal is raw already"));
  HANDLE in = handleOf(fd);
  DWORD before = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &before)) {
    return fail(errorf("make terminal raw: {}", win32::phrase(GetLastError())));
  }
  DWORD raw = (before & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) |
              ENABLE_VIRTUAL_TERMINAL_INPUT;
  g_in = in;
  g_savedIn = before;
  g_out = GetStdHandle(STD_OUTPUT_HANDLE);
  g_outChanged = false;
  g_raw = true;
  SetConsoleCtrlHandler(onEndEvent, TRUE);
  if (!SetConsoleMode(in, raw)) {
    DWORD e = GetLastError();
    g_raw = false;
    SetConsoleCtrlHandler(onEndEvent, FALSE);
    return fail(errorf("make terminal raw: {}", win32::phrase(e)));
  }
  // An output that is no console, or one too old for the sequences, stays
  // as it is.
  if (g_out != nullptr && g_out != INVALID_HANDLE_VALUE && GetConsoleMode(g_out, &g_savedOut)) {
    g_outChanged =
        SetConsoleMode(g_out, g_savedOut | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN) != 0;
  }
  return std::unique_ptr<RawMode>(new RawMode(fd));
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
  std::lock_guard lk(g_rawMu);
  if (restored_) return;
  restored_ = true;
  // The modes first, then the handler: an event in between finds the
  // console restored already and only passes itself on.
  if (g_raw.exchange(false)) putBack();
  SetConsoleCtrlHandler(onEndEvent, FALSE);
}

Result<std::unique_ptr<SizeMonitor>> SizeMonitor::start(int fd) {
  if (g_sizeActive.exchange(true)) return fail(errorf("watch terminal size: a monitor runs already"));
  g_sizeStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_sizeStop == nullptr) {
    g_sizeActive = false;
    return fail(errorf("watch terminal size: {}", win32::phrase(GetLastError())));
  }
  return std::unique_ptr<SizeMonitor>(new SizeMonitor(fd));
}

SizeMonitor::~SizeMonitor() {
  CloseHandle(g_sizeStop);
  g_sizeStop = nullptr;
  g_sizeActive = false;
}

bool SizeMonitor::awaitChange() { return WaitForSingleObject(g_sizeStop, kSizePollMs) == WAIT_TIMEOUT; }

void SizeMonitor::stop() { SetEvent(g_sizeStop); }

}  // namespace kelvo::term
