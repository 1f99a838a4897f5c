// The terminal layer on Windows: what is no console is no terminal, and on
// the console raw mode and its restoring, and the window's size. Wine gives
// a program that ctest starts no console (a pseudo-terminal would give it
// one): the console tests are left out there (cmake/windows.cmake) and skip
// themselves wherever no console can be opened.
#include "internal/term/term.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo::term {
namespace {

// A descriptor of the C library over a new handle of the console's input
// or output; -1 when there is no console.
int consoleFd(const wchar_t* name) {
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (!GetConsoleMode(h, &mode)) {
    CloseHandle(h);
    return -1;
  }
  return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
}

DWORD modeOf(int fd) {
  DWORD mode = 0;
  GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode);
  return mode;
}

TEST(IsTerminal, NothingButAConsole) {
  testsupport::TempDir dir;
  const std::string file = dir.write("file", "x");
  int fileFd = _wopen(win32::widen(file).c_str(), _O_RDONLY | _O_BINARY);
  int nulFd = _wopen(L"NUL", _O_RDWR | _O_BINARY);
  int pipeFds[2];
  ASSERT_EQ(_pipe(pipeFds, 4096, _O_BINARY), 0);
  ASSERT_GE(fileFd, 0);
  ASSERT_GE(nulFd, 0);
  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"a file", fileFd},       {"the null device", nulFd}, {"a pipe's read end", pipeFds[0]},
      {"a pipe's write end", pipeFds[1]}, {"no descriptor", -1}, {"a descriptor not open", 1000},
  };
  for (const auto& c : cases) EXPECT_FALSE(isTerminal(c.fd)) << c.what;
  // What is no console cannot be raw and has no window.
  auto raw = RawMode::enable(pipeFds[0]);
  ASSERT_FALSE(raw);
  // The system's words for it (wine's differ from Windows').
  EXPECT_EQ(raw.error().what(), "make terminal raw: " + win32::phrase(ERROR_INVALID_HANDLE));
  auto size = getSize(fileFd);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().what(), "get terminal size: " + win32::phrase(ERROR_INVALID_HANDLE));
  for (int fd : {fileFd, nulFd, pipeFds[0], pipeFds[1]}) _close(fd);
}

TEST(SizeMonitor, OneAtATimeAndEndsWhereThereIsNoWindow) {
  int pipeFds[2];
  ASSERT_EQ(_pipe(pipeFds, 4096, _O_BINARY), 0);
  {
    auto m = SizeMonitor::start(pipeFds[0]);
    ASSERT_TRUE(m) << m.error().what();
    auto second = SizeMonitor::start(pipeFds[0]);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().what(), "watch terminal size: a monitor runs already");
    EXPECT_FALSE((*m)->next());
  }
  EXPECT_TRUE(SizeMonitor::start(pipeFds[0]));
  _close(pipeFds[0]);
  _close(pipeFds[1]);
}

TEST(Console, RawModeLastsAsLongAsItsObject) {
  int in = consoleFd(L"CONIN$");
  if (in < 0) GTEST_SKIP() << "no console";
  EXPECT_TRUE(isTerminal(in));
  const DWORD before = modeOf(in);
  const int out = _fileno(stdout);
  const bool outConsole = isTerminal(out);
  const DWORD outBefore = modeOf(out);
  {
    auto raw = RawMode::enable(in);
    ASSERT_TRUE(raw) << raw.error().what();
    DWORD now = modeOf(in);
    EXPECT_EQ(now & (ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT), 0u);
    EXPECT_NE(now & ENABLE_VIRTUAL_TERMINAL_INPUT, 0u);
    if (outConsole) {
      EXPECT_NE(modeOf(out) & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);
      EXPECT_NE(modeOf(out) & DISABLE_NEWLINE_AUTO_RETURN, 0u);
    }
    // One at a time.
    EXPECT_FALSE(RawMode::enable(in));
  }
  EXPECT_EQ(modeOf(in), before);
  EXPECT_EQ(modeOf(out), outBefore);
  _close(in);
}

TEST(Console, TheSizeIsTheWindowsFirstAndLast) {
  int in = consoleFd(L"CONIN$");
  int out = consoleFd(L"CONOUT$");
  if (in < 0 || out < 0) GTEST_SKIP() << "no console";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(_get_osfhandle(out)), &info));
  const Size window{static_cast<std::uint16_t>(info.srWindow.Right - info.srWindow.Left + 1),
                    static_cast<std::uint16_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
  // From the input's handle as from the output's.
  for (int fd : {in, out}) {
    auto size = getSize(fd);
    ASSERT_TRUE(size) << size.error().what();
    EXPECT_EQ(*size, window);
  }
  auto m = SizeMonitor::start(in);
  ASSERT_TRUE(m) << m.error().what();
  auto first = (*m)->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, window);
  std::jthread stopper([&] { (*m)->stop(); });
  EXPECT_FALSE((*m)->next());
  _close(in);
  _close(out);
}

}  // namespace
}  // namespace kelvo::term
