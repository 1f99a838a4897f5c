/*
 * Checks that Select over several start paths gives what plain walks give, in the same order and
 * without repeats. The expected list comes from two walks of one root, first from d3 and then from
 * the top, reduced to the first occurrence of each name. The selection then runs three times
 * against that list, since an order that depends on thread timing could come out right once by
 * chance.
 */
#include "internal/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::snapshot {
namespace {

using kelvo::testing::TempDir;

std::vector<std::string> names(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.Name);
  return out;
}

TEST(Select, ManyDirectoriesInTheOrderOfAWalk) {
  // Directories are listed on several threads; what comes out must still
  // be a walk's order, with every entry once.
  TempDir tmp;
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 4; ++j) {
      std::string d = "d" + std::to_string(i) + "/e" + std::to_string(j);
      tmp.write(d + "/f", "x");
      tmp.write(d + "/g/h/k", "yy");
    }
    tmp.write("d" + std::to_string(i) + "/z", "zzz");
  }
  auto root = rootdir::Root::open(tmp.path);
  ASSERT_TRUE(root);
  std::vector<std::string> walked;
  ASSERT_TRUE(root->walk("d3", [&](const std::string& p, const rootdir::FileInfo&) -> Result<rootdir::WalkAction> {
    walked.push_back(p);
    return rootdir::WalkAction::Continue;
  }));
  std::vector<std::string> want = walked;
  walked.clear();
  ASSERT_TRUE(root->walk(".", [&](const std::string& p, const rootdir::FileInfo&) -> Result<rootdir::WalkAction> {
    // The top directory is left out here because a selection does not list "." as an entry, while
    // d3 itself is listed.
    if (p != ".") walked.push_back(p);
    return rootdir::WalkAction::Continue;
  }));
  want.insert(want.end(), walked.begin(), walked.end());
  for (int run = 0; run < 3; ++run) {
    auto s = Select(*root, {"d3", "."});
    ASSERT_TRUE(s) << s.error().what();
    // The second start adds only what the first did not.
    std::vector<std::string> got = names(*s);
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const auto& n : want) {
      if (seen.insert(n).second) unique.push_back(n);
    }
    EXPECT_EQ(got, unique);
    // Each of the 12 directories holds four files of 1 byte, four of 2 and one of 3, so 180 bytes
    // in all; the files under d3 count once although both starts reach them.
    EXPECT_EQ(s->bytes, 12 * (4 * 3 + 3));
  }
}

}  // namespace
}  // namespace kelvo::snapshot
