/*
 * Checks on a real POSIX file system what writeAtomically leaves at the target name: a regular
 * file with mode 0600, holding the new bytes, even when a symbolic link stood there before.
 */
#include "internal/workspaces/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/rootdir/rootdir.h"
#include "tests/support/support.h"

namespace kelvo::files {
namespace {

using kelvo::testsupport::slurp;

TEST(FilesTest, WritesTakeTheTemporaryModeAndReplaceLinks) {
  testsupport::TempDir dir;
  auto root = rootdir::Root::open(dir.path());
  ASSERT_TRUE(root);
  dir.write("model.bin", "old");

  // Replaced, mode 0600 from the temporary file.
  StringReader right("new");
  auto w = writeAtomically(*root, "model.bin", right, codec::hex(digest::sha256("new")));
  ASSERT_TRUE(w) << w.error().what();
  struct stat st;
  ASSERT_EQ(::stat((dir / "model.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the target is replaced, never followed out of the root.
  testsupport::TempDir outside;
  std::string victim = outside.write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "link").c_str()), 0);
  StringReader more("through");
  ASSERT_TRUE(writeAtomically(*root, "link", more));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(dir / "link"), "through");
  // lstat looks at the name itself; stat would follow a surviving link to the victim and report a
  // regular file there too.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The link's own directory must not have gained a temporary file either, so the listing of
  // outside has to hold the victim alone.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"victim"});
}

}  // namespace
}  // namespace kelvo::files
