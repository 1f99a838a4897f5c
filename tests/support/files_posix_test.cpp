// The checks of restored files: a difference of any kind that expectSameTree
// compares fails the test that asked, naming the entry; what it was told to
// let pass does not.
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/same_tree_cases.h"
#include "tests/support/support.h"

namespace kelvo::testsupport {
namespace {

// Sets access and modification time alike, and for a link its own times rather than its target's.
void setTime(const std::string& path, long sec, long nsec) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A tree of a file, a link, an empty directory and a nested file, every
// time fixed.
void makeTree(const TempDir& t, const std::string& root) {
  t.write(root + "/a.txt", "alpha\n", 0640);
  t.write(root + "/sub/b.txt", "b\n", 0755);
  ::mkdir((t / (root + "/void")).c_str(), 0750);
  ::symlink("sub/b.txt", (t / (root + "/link")).c_str());
  // Times come last, because making an entry changes the time of the directory that holds it. The
  // 0.4 s fraction rounds down, to 1600000000.
  for (const char* rel : {"a.txt", "sub/b.txt", "void", "sub", "link"}) setTime(t / (root + "/" + rel), 1600000000, 400000000);
}

TEST(ExpectSameTree, EachDifferenceFailsNamingTheEntry) {
  using Times = SameTree::Times;
  // Each case gives its name, the change to make, the options, and the entry the failure must
  // name, or nullptr where the trees must pass as alike. Where only bytes should differ, the new
  // text keeps the length and mode, and the time is set back after the write.
  const SameTreeCase cases[] = {
      {"identical", [](const TempDir&) {}, {}, nullptr},
      {"other bytes", [](const TempDir& t) { t.write("copy/a.txt", "alphA\n", 0640); setTime(t / "copy/a.txt", 1600000000, 400000000); },
       {}, "a.txt"},
      {"other file mode", [](const TempDir& t) { ::chmod((t / "copy/sub/b.txt").c_str(), 0644); }, {}, "sub/b.txt"},
      {"other file time", [](const TempDir& t) { setTime(t / "copy/a.txt", 1600000000, 400000001); }, {}, "a.txt"},
      {"a time rounded to the second where seconds are asked",
       [](const TempDir& t) {
         // Covers both directions of rounding: a.txt at 0.7 s goes up to 1600000001, and
         // sub/b.txt, left at 0.4 s in the original, goes down to 1600000000.
         setTime(t / "orig/a.txt", 1600000000, 700000000);
         setTime(t / "copy/a.txt", 1600000001, 0);
         setTime(t / "copy/sub/b.txt", 1600000000, 0);
       },
       {.fileTimes = Times::Seconds}, nullptr},
      {"a time rounded the wrong way", [](const TempDir& t) { setTime(t / "copy/a.txt", 1600000001, 0); },
       {.fileTimes = Times::Seconds}, "a.txt"},
      {"other link target",
       [](const TempDir& t) {
         ::unlink((t / "copy/link").c_str());
         ::symlink("a.txt", (t / "copy/link").c_str());
       },
       {}, "link"},
      {"a missing entry", [](const TempDir& t) { ::rmdir((t / "copy/void").c_str()); }, {}, "void"},
      {"an entry of another kind",
       [](const TempDir& t) {
         ::rmdir((t / "copy/void").c_str());
         // The file takes the directory's name, so the sets of names stay equal and it is the
         // check of kinds that has to fail.
         t.write("copy/void", "");
       },
       {}, "void"},
      {"directory times and modes let pass unless asked",
       [](const TempDir& t) {
         ::chmod((t / "copy/void").c_str(), 0755);
         // Mode and time now both differ from the original's, and the default options compare
         // neither for directories.
         setTime(t / "copy/void", 1700000000, 0);
       },
       {}, nullptr},
      {"a directory opened to its owner", [](const TempDir& t) { ::chmod((t / "copy/void").c_str(), 0750 | 0700); },
       {.directoryModes = true}, nullptr},
      {"a directory mode beyond the owner's", [](const TempDir& t) { ::chmod((t / "copy/void").c_str(), 0755); },
       {.directoryModes = true}, "void"},
      {"other directory time", [](const TempDir& t) { setTime(t / "copy/void", 1700000000, 0); },
       {.directoryTimes = true}, "void"},
  };
  // For the two cases on directory modes the expected value is 0750 | 0700, which is still 0750:
  // the first copy has just that, while 0755 adds bits for others and fails.
  expectEachCase(cases, makeTree);
}

TEST(ModeOf, TheBitsOfTheNameItselfAndZeroForNothing) {
  TempDir t;
  std::string f = t.write("f", "x", 0640);
  ::chmod(f.c_str(), 04750);
  ::symlink("f", (t / "link").c_str());
  // The set-user-ID bit lies outside 0777, so this shows that modeOf keeps the upper bits too.
  EXPECT_EQ(modeOf(f), 04750u);
  // On Linux a link's own mode reads 0777; following it would give the file's 04750.
  EXPECT_EQ(modeOf(t / "link"), 0777u);
  EXPECT_EQ(modeOf(t / "none"), 0u);
}

}  // namespace
}  // namespace kelvo::testsupport
