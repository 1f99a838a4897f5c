// The checks of restored files on Windows: a difference in what the system
// keeps fails the test that asked, naming the entry.
#include "tests/support/files.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/native.h"
#include "tests/support/same_tree_cases.h"
#include "tests/support/support.h"

namespace kelvo::testsupport {
namespace {

namespace fs = std::filesystem;

// Folders' times too, which the C runtime does not set.
void setTime(const std::string& path, std::chrono::nanoseconds sinceUnixEpoch) {
  // Windows opens a handle to a directory only with FILE_FLAG_BACKUP_SEMANTICS, and SetFileTime
  // needs no more access than FILE_WRITE_ATTRIBUTES.
  HANDLE h = CreateFileW(nativePath(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Leaves the function here, so that the calls below never get an invalid handle.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  ULARGE_INTEGER ticks;
  // FILETIME counts 100 ns steps from 1601, and the constant is the distance from there to 1970 in
  // those steps. For kWhen this is 16000000004000000 + 116444736000000000 = 132444736004000000.
  // Anything finer than 100 ns is cut off; the one microsecond added in a case below is 10 steps,
  // so it survives.
  ticks.QuadPart = static_cast<ULONGLONG>(sinceUnixEpoch.count() / 100) + 116444736000000000ULL;
  FILETIME ft{ticks.LowPart, ticks.HighPart};
  // The null leaves the creation time as it is; access and write time are both set.
  EXPECT_TRUE(SetFileTime(h, nullptr, &ft, &ft)) << path;
  CloseHandle(h);
}

// The 400 ms lie below the half second, so rounding to seconds goes down, to 1600000000.
const std::chrono::nanoseconds kWhen = std::chrono::seconds(1600000000) + std::chrono::milliseconds(400);

// A file, an empty directory and a nested file, every time fixed.
void makeTree(const TempDir& t, const std::string& root) {
  t.write(root + "/a.txt", "alpha\n");
  t.write(root + "/sub/b.txt", "b\n");
  fs::create_directories(nativePath(t / (root + "/void")));
  // Done after all entries exist, because making one changes the time of its folder.
  for (const char* rel : {"a.txt", "sub/b.txt", "void", "sub"}) setTime(t / (root + "/" + rel), kWhen);
}

TEST(ExpectSameTree, WindowsDifferencesFailNamingTheEntry) {
  using Times = SameTree::Times;
  const SameTreeCase cases[] = {
      {"identical", [](const TempDir&) {}, {}, nullptr},
      {"other bytes", [](const TempDir& t) { t.write("copy/a.txt", "alphA\n"); setTime(t / "copy/a.txt", kWhen); }, {}, "a.txt"},
      {"read-only", [](const TempDir& t) {
         // With no write bit left, the library sets the read-only attribute, which is what modeOf
         // reports on Windows. The bytes and the time stay equal, so the mode alone has to fail
         // the comparison.
         fs::permissions(nativePath(t / "copy/sub/b.txt"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       }, {}, "sub/b.txt"},
      {"other file time", [](const TempDir& t) { setTime(t / "copy/a.txt", kWhen + std::chrono::microseconds(1)); }, {}, "a.txt"},
      {"a time rounded to the second where seconds are asked",
       [](const TempDir& t) {
         // 400 ms and 300 ms make 0.7 s, which rounds up to the 1600000001 given to the copy.
         setTime(t / "orig/a.txt", kWhen + std::chrono::milliseconds(300));
         setTime(t / "copy/a.txt", std::chrono::seconds(1600000001));
         // The original of this file is still at 0.4 s, so its rounded time is the second below.
         setTime(t / "copy/sub/b.txt", std::chrono::seconds(1600000000));
       },
       {.fileTimes = Times::Seconds}, nullptr},
      {"a time rounded the wrong way", [](const TempDir& t) { setTime(t / "copy/a.txt", std::chrono::seconds(1600000001)); },
       {.fileTimes = Times::Seconds}, "a.txt"},
      {"a missing entry", [](const TempDir& t) { fs::remove(nativePath(t / "copy/void")); }, {}, "void"},
      {"other directory time", [](const TempDir& t) { setTime(t / "copy/void", std::chrono::seconds(1700000000)); },
       {.directoryTimes = true}, "void"},
      {"directory times let pass unless asked", [](const TempDir& t) { setTime(t / "copy/void", std::chrono::seconds(1700000000)); },
       {}, nullptr},
  };
  expectEachCase(cases, makeTree);
}

}  // namespace
}  // namespace kelvo::testsupport
