/*
 * Checks the textual path functions against tables of inputs and exact results. The paths in the
 * tables are plain strings and need not exist on disk. Cleaning is the base behaviour: the join
 * and directory results come out cleaned, while a split leaves its input's slashes as they were. A
 * failing row prints its input, because many rows share one assertion.
 */
#include "internal/codec/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::codec {
namespace {

struct Case {
  std::string in, want;
};

TEST(Path, Clean) {
  // In the longest row two ".." cancel abc/def and the third stays; ghi/jkl cancels the same way,
  // which leaves "../../mno". A rooted path has nothing above it, so there a surplus ".."
  // vanishes.
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"abc/.", "abc"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"/./abc/def", "/abc/def"},
      {"..", ".."},
      {"../", ".."},
      {"../../abc", "../../abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"},
      {"a/..b/...", "a/..b/..."},  // only a whole ".." element goes back
      {".a/b.", ".a/b."},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in), c.want) << c.in;
}

TEST(Path, BaseAndDir) {
  struct Split {
    std::string in, base, dir;
  };
  // A trailing slash ends the directory part, so "x/" gives "x" for both base and directory.
  const std::vector<Split> cases = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/.", ".", "/"},
      {"abc", "abc", "."},
      {"x/", "x", "x"},
      {"/a//", "a", "/a"},
      {"/foo", "foo", "/"},
      {"abc/def", "def", "abc"},
      {"abc////def", "def", "abc"},
      {"a/b/.x", ".x", "a/b"},
      {"a//b/./c/", "c", "a/b/c"},
      {"a/b/../c", "c", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathBase(c.in), c.base) << c.in;
    EXPECT_EQ(pathDir(c.in), c.dir) << c.in;
  }
}

TEST(Path, JoinIgnoresEmptyElementsAndCleans) {
  // With nothing but empty elements the result is "", not the "." that cleaning "" gives.
  EXPECT_EQ(pathJoin({}), "");
  EXPECT_EQ(pathJoin("", ""), "");
  EXPECT_EQ(pathJoin("a", ""), "a");
  EXPECT_EQ(pathJoin("", "b"), "b");
  EXPECT_EQ(pathJoin(".", "x"), "x");
  EXPECT_EQ(pathJoin("a/", "b"), "a/b");
  EXPECT_EQ(pathJoin("a", "/b"), "a/b");
  EXPECT_EQ(pathJoin("/", "a"), "/a");
  EXPECT_EQ(pathJoin("a", "../b"), "b");
  EXPECT_EQ(pathJoin("a", ".."), ".");
  EXPECT_EQ(pathJoin({"a", "", "b", "c/"}), "a/b/c");
}

TEST(Path, SplitKeepsTheSlashWithTheDirectory) {
  struct Parts {
    std::string in, dir, file;
  };
  // In these rows dir + file gives back the input exactly, doubled slashes included.
  const std::vector<Parts> cases = {
      {"a/b", "a/", "b"}, {"a/b/", "a/b/", ""}, {"a", "", "a"}, {"/", "/", ""}, {"", "", ""}, {"//x", "//", "x"},
  };
  for (const auto& c : cases) {
    auto [d, f] = pathSplit(c.in);
    EXPECT_EQ(d, c.dir) << c.in;
    EXPECT_EQ(f, c.file) << c.in;
  }
}

}  // namespace
}  // namespace kelvo::codec
