// Local paths keep their backslashes on POSIX systems, where a backslash
// is one more character of a name, and are joined with a slash as they
// always were; a link in the lock's place is refused.
#include "internal/cli/system/system.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace kelvo::cli::system {
namespace {

using testsupport::TempDir;

TEST(SlashPath, TheSameTextHere) {
  for (const char* p : {"train/x.csv", "a\\b", "C:\\data\\x.csv", "/abs/dir/", ""}) EXPECT_EQ(slashPath(p), p) << p;
}

TEST(ChildPath, DirSlashName) {
  EXPECT_EQ(childPath("/tmp", "kelvo-edit-x"), "/tmp/kelvo-edit-x");
  EXPECT_EQ(childPath("/tmp/", "x.yaml"), "/tmp//x.yaml");
}

TEST(LockIn, NeverThroughALink) {
  TempDir d;
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (d / "kelvo-volume-Linked").c_str()), 0);
  EXPECT_EQ(lockIn(d / "kelvo-volume-Linked", "lock", false, true), kNoLock);
  ASSERT_EQ(::mkdir((d / "staging").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((elsewhere / "lock").c_str(), (d / "staging/lock").c_str()), 0);
  EXPECT_EQ(lockIn(d / "staging", "lock", false, true), kNoLock);
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "lock")) << "a lock made through a link";
}

}  // namespace
}  // namespace kelvo::cli::system
