/*
 * Covers selection and restore where Windows paths and permissions differ from other systems.
 * Select takes backslashes and gives back slash-separated names, and it refuses paths that leave
 * the directory or name a device. The restore test builds up one tree, so its order matters: the
 * first file must be there before it can be replaced, and before OpenRestoreDir can refuse the
 * directory as filled.
 */
#include "internal/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::snapshot {
namespace {

using kelvo::testing::TempDir;

TEST(SelectWindows, NamesAreSlashSeparatedAndStayInside) {
  TempDir tmp;
  tmp.write("data/x/one", "1");
  tmp.write("data/two", "22");
  auto root = rootdir::Root::open(tmp.path);
  ASSERT_TRUE(root);
  // The system's separator in a path selects the same entries, named as on
  // every other system.
  auto s = Select(*root, {".\\data\\x", "data\\two"});
  ASSERT_TRUE(s) << s.error().what();
  std::vector<std::string> got;
  for (const auto& e : s->entries) got.push_back(e.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"data/x", "data/x/one", "data/two"}));
  EXPECT_EQ(s->bytes, 3);
  // These climb above the root or start at one: data\..\..\x goes down one level and up two.
  for (const char* p : {"..\\x", "data\\..\\..\\x", "\\abs"}) {
    auto bad = Select(*root, {p});
    ASSERT_FALSE(bad) << p;
    EXPECT_TRUE(bad.error().is(ErrInvalidPath())) << p << ": " << bad.error().what();
  }
  // Drives, streams and devices name nothing beneath the directory.
  for (const char* p : {"C:\\Windows", "data/two:stream", "CON", "data/nul.txt"}) {
    auto bad = Select(*root, {p});
    ASSERT_FALSE(bad) << p;
    EXPECT_TRUE(bad.error().is(rootdir::errPathEscapes())) << p << ": " << bad.error().what();
  }
}

TEST(RestoreWindows, ReadOnlyFilesAndDirectories) {
  TempDir tmp;
  auto root = OpenRestoreDir(tmp / "r", false);
  ASSERT_TRUE(root) << root.error().what();
  ASSERT_TRUE(RestoreDir(*root, "d\\e", 0500));
  EXPECT_EQ(root->lstat("d/e")->perm(), 0777u);  // the owner may always write
  TimePoint mtime(std::chrono::seconds(1600000000));
  StringReader content("new bytes");
  ASSERT_TRUE(RestoreFile(*root, "d/e/f", 0100440, mtime, content));
  auto info = root->lstat("d/e/f");
  ASSERT_TRUE(info);
  // Windows keeps a single read-only flag for a file, so 0440 reads back as 0444, and 0644 further
  // down as 0666.
  EXPECT_EQ(info->perm(), 0444u);
  EXPECT_EQ(info->mtime, mtime);
  EXPECT_EQ(tmp.read("r/d/e/f"), "new bytes");
  // A read-only file in the way is replaced as any other.
  StringReader again("again");
  auto st = RestoreFile(*root, "d/e/f", 0644, mtime, again);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(tmp.read("r/d/e/f"), "again");
  EXPECT_EQ(root->lstat("d/e/f")->perm(), 0666u);
  // The same call that opened the directory at the start now finds it filled and refuses it.
  auto full = OpenRestoreDir(tmp / "r", false);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrRestoreDirNotEmpty()));
  StringReader evil("evil");
  EXPECT_TRUE(RestoreFile(*root, "d/CON", 0644, mtime, evil).error().is(rootdir::errPathEscapes()));
  EXPECT_TRUE(root->removeAll("d"));
}

}  // namespace
}  // namespace kelvo::snapshot
