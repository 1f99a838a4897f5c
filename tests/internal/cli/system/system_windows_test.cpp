// On Windows: either separator divides a local path, names are UTF-8 on
// the wide API, and a held lock file can be removed by its holder before it
// lets go, so that its folder goes after it.
#include "internal/cli/system/system.h"

#include <windows.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/support/support.h"

namespace kelvo::cli::system {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(SlashPath, BackslashesBecomeSlashes) {
  struct Case {
    const char* typed;
    const char* slashed;
  } cases[] = {
      {"train\\x.csv", "train/x.csv"},
      {"\\train\\x.csv", "/train/x.csv"},
      {".\\train\\\\x.csv", "./train//x.csv"},
      {"C:\\data\\", "C:/data/"},
      {"mixed/and\\both", "mixed/and/both"},
      {"train/x.csv", "train/x.csv"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slashPath(c.typed), c.slashed) << c.typed;
}

// What kelvo hands the programs it starts (the editor): backslashes only,
// as programs that take "/x" for an option (cmd's copy) need.
TEST(ChildPath, JoinsWithABackslash) {
  EXPECT_EQ(childPath("C:\\Temp", "kelvo-edit-x"), "C:\\Temp\\kelvo-edit-x");
  EXPECT_EQ(childPath("C:\\Temp\\", "x.yaml"), "C:\\Temp\\x.yaml");
  EXPECT_EQ(childPath("C:/Temp/", "x.yaml"), "C:/Temp/x.yaml");
  EXPECT_EQ(childPath("C:", "x.yaml"), "C:x.yaml");
}

TEST(LocalNames, Utf8OnTheWideInterface) {
  TempDir d;
  const std::string dir = d / "caf\xc3\xa9";
  d.write("caf\xc3\xa9/k\xc3\xa9y.yaml", "apiVersion: v1\n");
  PathInfo info;
  ASSERT_TRUE(statPath(dir + "/k\xc3\xa9y.yaml", true, info));
  EXPECT_EQ(info.size, 15);
  int fd = openRead(dir + "\\k\xc3\xa9y.yaml");
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(listNames(dir), std::vector<std::string>{"k\xc3\xa9y.yaml"});
  fd = createFile(dir + "\\\xe2\x82\xac.pub", 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_TRUE(fs::exists(nativePath(d.path()) / L"caf\u00e9" / L"\u20ac.pub"));
}

// The order a staging folder is removed in: the holder removes its lock
// file while it holds it, lets go, and then the folder can go.
TEST(LockIn, TheHolderRemovesItsLockAndThenTheFolder) {
  TempDir d;
  const std::string dir = d / "kelvo-volume-Held01";
  fs::create_directories(nativePath(dir));
  lockHandle held = lockIn(dir, "lock", false, true);
  ASSERT_NE(held, kNoLock) << std::strerror(errno);
  EXPECT_EQ(lockIn(dir, "lock", false, true), kNoLock);
  EXPECT_TRUE(DeleteFileW(win32::widen(dir + "\\lock").c_str())) << win32::systemMessage(GetLastError());
  unlock(held);
  EXPECT_TRUE(RemoveDirectoryW(win32::widen(dir).c_str())) << win32::systemMessage(GetLastError());
}

TEST(Program, TheWindowsProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe) << exe.error().what();
  EXPECT_TRUE(exe->ends_with(".exe")) << *exe;
  EXPECT_EQ(std::string(kFallbackEditor), "notepad");
}

}  // namespace
}  // namespace kelvo::cli::system
