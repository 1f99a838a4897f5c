// The hooks' Windows side: the home from the user profile, the console
// test, and the browser through rundll32 with the URL as one argument.
#include "internal/cli/core/env.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/env_windows.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;

// Sets a variable for the test's span, restoring what was there.
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(kelvo::getEnv(name_)) {
    if (value) {
      kelvo::setEnv(name_, *value);
    } else {
      kelvo::unsetEnv(name_);
    }
  }
  ~ScopedVar() {
    if (old_) {
      kelvo::setEnv(name_, *old_);
    } else {
      kelvo::unsetEnv(name_);
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(SystemHomeWindows, TheUserProfileThenTheKnownFolder) {
  const std::optional<std::string> profile = kelvo::getEnv("USERPROFILE");
  ASSERT_TRUE(profile && !profile->empty()) << "wine names the profile folder in USERPROFILE";
  {
    ScopedVar v("USERPROFILE", "C:\\users\\someone else");
    ScopedVar h("HOME", "/not/this");
    EXPECT_EQ(systemHome(), "C:\\users\\someone else");
    App a;
    EXPECT_EQ(a.home(), "C:\\users\\someone else");
    EXPECT_EQ(a.kelvoDir(), "C:\\users\\someone else/.kelvo");
  }
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedVar v("USERPROFILE", unset);
    // The same folder the variable named, as the system knows it.
    EXPECT_TRUE(fs::equivalent(nativePath(systemHome()), nativePath(*profile))) << systemHome();
    App a;
    EXPECT_EQ(a.home(), systemHome());
  }
}

TEST(IsTerminalWindows, FilesPipesAndBadDescriptorsAreNot) {
  testsupport::TempDir d;
  int file = _wopen(win32::widen(d / "plain").c_str(), _O_CREAT | _O_RDWR | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(isTerminal(file));
  _close(file);
  int p[2];
  ASSERT_EQ(_pipe(p, 4096, _O_BINARY), 0);
  EXPECT_FALSE(isTerminal(p[0]));
  EXPECT_FALSE(isTerminal(p[1]));
  _close(p[0]);
  _close(p[1]);
  EXPECT_FALSE(isTerminal(-1));
  EXPECT_FALSE(isTerminal(4000));
}

// Needs a console, which wine gives no program that ctest starts: left out
// there (cmake/windows.cmake).
TEST(IsTerminalWindows, AConsoleIs) {
  HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && AllocConsole()) {
    h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << win32::systemMessage(GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(isTerminal(fd));
  _close(fd);
}

// The words of a command line as every program that takes its arguments
// from the C runtime reads them.
std::vector<std::string> wordsOf(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string systemFolder() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return win32::narrow(std::wstring(dir, n));
}

// Whatever the URL holds, the system's rundll32 gets it as one word, the
// same word as the text rundll32 hands FileProtocolHandler (all that
// follows the entry point's name), with nothing another parser could split
// or unquote.
TEST(OpenBrowserWindows, TheURLIsOneArgumentOfTheSystemsRundll32) {
  const struct {
    std::string url, word;
  } cases[] = {
      {"https://console.kelvo.dev/jobs/j-1?tab=logs#top", "https://console.kelvo.dev/jobs/j-1?tab=logs#top"},
      {"HTTP://x.example/a%20b?q=1&r=(2)*3;s=[4]@!$'+,~", "HTTP://x.example/a%20b?q=1&r=(2)*3;s=[4]@!$'+,~"},
      {"https://x.example/a b\tc\nd", "https://x.example/a%20b%09c%0Ad"},
      {"https://x.example/\" --new-window file:///C:/Windows/System32/calc.exe \"",
       "https://x.example/%22%20--new-window%20file:///C:/Windows/System32/calc.exe%20%22"},
      {"https://x.example/\\\\\" a", "https://x.example/%5C%5C%22%20a"},
      {"https://x.example/^&|<>`{}", "https://x.example/%5E&%7C%3C%3E%60%7B%7D"},
      {"https://x.example/caf\xc3\xa9", "https://x.example/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto s = detail::browserLine(c.url);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(win32::narrow(s->program), systemFolder() + "\\rundll32.exe");
    const std::vector<std::string> words = wordsOf(s->line);
    EXPECT_EQ(words, (std::vector<std::string>{systemFolder() + "\\rundll32.exe", "url.dll,FileProtocolHandler",
                                               c.word}));
    const std::string line = win32::narrow(s->line);
    const std::string entry = " url.dll,FileProtocolHandler ";
    ASSERT_NE(line.find(entry), std::string::npos);
    EXPECT_EQ(line.substr(line.find(entry) + entry.size()), c.word);
  }
}

TEST(OpenBrowserWindows, OtherSchemesStartNothing) {
  for (const std::string url : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe",
                                "javascript:alert(1)", "-h", "ms-settings:", ""}) {
    auto s = detail::browserLine(url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().what(), "refusing to open " + url + ": only http and https URLs are opened");
    EXPECT_FALSE(openBrowser(url)) << url;
  }
}

// The child of the next test: this program started with the browser's
// command line writes that line where the variable says.
TEST(OpenBrowserWindowsChild, WritesItsCommandLine) {
  auto out = kelvo::getEnv("KELVO_TEST_BROWSER_CHILD");
  if (!out) GTEST_SKIP() << "runs as the child of OpenBrowserWindows.StartsTheLineWithoutWaiting";
  const std::string tmp = *out + ".part";
  FILE* f = _wfopen(win32::widen(tmp).c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  const std::string line = win32::narrow(GetCommandLineW());
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  ASSERT_TRUE(MoveFileExW(win32::widen(tmp).c_str(), win32::widen(*out).c_str(), MOVEFILE_REPLACE_EXISTING));
}

// What openBrowser starts, with this test program standing in for
// rundll32: the program gets the command line as it was built, and the
// start returns without waiting for it.
TEST(OpenBrowserWindows, StartsTheLineWithoutWaiting) {
  testsupport::TempDir d;
  const std::string out = d / "line";
  auto s = detail::browserLine("https://x.example/a b\"c");
  ASSERT_TRUE(s);
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  detail::startLine stand{self, s->line};
  {
    ScopedVar filter("GTEST_FILTER", "OpenBrowserWindowsChild.WritesItsCommandLine");
    ScopedVar child("KELVO_TEST_BROWSER_CHILD", out);
    ASSERT_TRUE(detail::startDetached(stand));
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(nativePath(out)); }, std::chrono::seconds(120)));
  EXPECT_EQ(testsupport::slurp(out), win32::narrow(s->line));

  detail::startLine missing{L"C:\\kelvo-absent\\rundll32.exe", s->line};
  auto st = detail::startDetached(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "fork/exec C:\\kelvo-absent\\rundll32.exe: no such file or directory");
}

}  // namespace
}  // namespace kelvo::cli::core
