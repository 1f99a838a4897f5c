/*
 * Tests Extract under Windows path rules, using tar archives built in memory from lists of
 * members. Each extraction writes in.tar to a temporary directory and unpacks it into dest, with a
 * sibling directory, outside, to reveal escapes. The tests check that backslashes separate
 * directories and that climbing paths, drive and stream names, device names and links of those
 * sorts are refused.
 */
#include "internal/volumes/extract.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/native.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/internal/volumes/tar_members.h"

namespace kelvo::volumes {
namespace {

using kelvo::testing::TempDir;

const Context kCtx = Context::background();

using Member = kelvo::testing::TarMember;

class ExtractWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(nativePath(t / "dest"));
    std::filesystem::create_directories(nativePath(t / "outside"));
    dest.emplace(*rootdir::Root::open(t / "dest"));
  }

  // Extracts one archive of members into dest.
  std::pair<ExtractResult, Status> extract(const std::vector<Member>& members) {
    // The unnamed stream closes at the end of the statement, so Extract reads a complete file.
    // Each call overwrites the archive before it.
    std::ofstream(nativePath(t / "in.tar"), std::ios::binary) << kelvo::testing::tarOf(members);
    return Extract(kCtx, t / "in.tar", *dest, {});
  }
  // Gives paths relative to dir with forward slashes, sorted so that comparisons do not depend on
  // the order of the directory listing.
  std::vector<std::string> namesBeneath(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::recursive_directory_iterator(nativePath(t / dir))) {
      names.push_back(utf8Of(std::filesystem::relative(e.path(), nativePath(t / dir)).generic_wstring()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir t;
  std::optional<rootdir::Root> dest;
};

TEST_F(ExtractWindows, TheSystemsSeparatorMakesDirectories) {
  auto [res, st] = extract({{"top\\sub\\f.txt", 'f', "one"}, {".\\top\\g.bin", 'f', std::string(70000, '\x1a')},
                            {"top\\empty\\", 'd', ""}});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(res.Files, 2);
  // The sum of 3 bytes for "one" and 70000 for g.bin. The directory member adds to neither count.
  EXPECT_EQ(res.Bytes, 70003);
  EXPECT_EQ(namesBeneath("dest"),
            (std::vector<std::string>{"top", "top/empty", "top/g.bin", "top/sub", "top/sub/f.txt"}));
  // Binary bytes, a Ctrl+Z among them, come through whole.
  EXPECT_EQ(t.read("dest/top/g.bin"), std::string(70000, '\x1a'));
}

TEST_F(ExtractWindows, NoMemberLeavesTheDestination) {
  // Two layers refuse names. Climbing or rooted paths give ErrMemberEscapes, while device, drive
  // and stream names give the root's own error. For link targets, all these forms give
  // ErrMemberEscapes.
  struct Case {
    std::vector<Member> members;
    bool memberEscapes;  // ErrMemberEscapes, else the rooted handle's escape
  } cases[] = {
      {{{"..\\outside\\evil", 'f', "x"}}, true},
      {{{"a\\..\\..\\outside\\evil", 'f', "x"}}, true},
      {{{"\\outside\\evil", 'f', "x"}}, true},
      {{{"CON", 'f', "x"}}, false},
      {{{"sub/nul.txt", 'f', "x"}}, false},
      {{{"Com1.log\\x", 'f', "x"}}, false},
      {{{"C:\\outside\\evil", 'f', "x"}}, false},
      {{{"a:stream", 'f', "x"}}, false},
      {{{"AUX", 'd', ""}}, false},
      {{{"l", 's', "..\\outside"}}, true},
      {{{"sub\\l", 's', "..\\..\\outside\\evil"}}, true},
      {{{"l", 's', "C:\\outside"}}, true},
      {{{"l", 's', "\\\\server\\share"}}, true},
      {{{"l", 's', "sub/con"}}, true},
      {{{"l", 's', "x:stream"}}, true},
  };
  for (const auto& c : cases) {
    auto [res, st] = extract(c.members);
    ASSERT_FALSE(st) << c.members[0].name;
    if (c.memberEscapes) {
      EXPECT_TRUE(st.error().is(ErrMemberEscapes())) << c.members[0].name << ": " << st.error().what();
    } else {
      EXPECT_TRUE(st.error().is(rootdir::errPathEscapes())) << c.members[0].name << ": " << st.error().what();
    }
    EXPECT_EQ(res.Files, 0) << c.members[0].name;
  }
  // The cases share both directories, so one look after the loop covers them all.
  EXPECT_EQ(namesBeneath("outside"), std::vector<std::string>{});
  // Directories made on the way to a refused name stay empty.
  for (const std::string& n : namesBeneath("dest")) EXPECT_EQ(n, "sub") << "written in dest";
}

}  // namespace
}  // namespace kelvo::volumes
