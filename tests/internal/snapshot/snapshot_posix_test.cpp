/*
 * Tests how paths under a root become a list of entries, and how the restore helpers put
 * directories, files and links back beneath a root. The selection tests work on one small tree,
 * made anew for each, and compare names, order and byte totals. The restore tests put links, files
 * and directories where a helper is about to write, then look both at the result and at a
 * directory outside the root, which must stay as it was. The last one does so while another thread
 * keeps changing the path.
 */
#include "internal/snapshot/snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::snapshot {
namespace {

using kelvo::testing::TempDir;

std::vector<std::string> names(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.Name);
  return out;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files hold 1, 2, 3, 4 and 5 bytes, so a byte total shows which of them were counted: all
    // five make 15.
    tmp.write("data/x/one", "1");
    tmp.write("data/two", "22");
    tmp.write("a/b/c", "333");
    tmp.write("a/z", "4444");
    tmp.write("b", "55555");
    ASSERT_EQ(::symlink("data/two", (tmp / "link").c_str()), 0);
    // No expected list names the fifo, though it lies in data: a walk passes over it without
    // failing.
    ASSERT_EQ(::mkfifo((tmp / "data/fifo").c_str(), 0644), 0);
    auto r = rootdir::Root::open(tmp.path);
    ASSERT_TRUE(r);
    root = std::make_unique<rootdir::Root>(std::move(*r));
  }
  TempDir tmp;
  // Declared after tmp, so it is destroyed before the directory it has open.
  std::unique_ptr<rootdir::Root> root;
};

// Paths are cleaned before they are walked, and an entry reached twice is listed once, where it
// first came up. For a/b and then a, the walk of a/b gives a/b and a/b/c; the walk of a adds only
// a and a/z, for 3 + 4 = 7 bytes. A missing path is skipped, and a link is an entry of 0 bytes
// that is not followed.
TEST_F(SelectTest, PathsAndTheirWalks) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> want;
    std::int64_t bytes;
  } cases[] = {
      {{"./data"}, {"data", "data/two", "data/x", "data/x/one"}, 3},
      {{"data/"}, {"data", "data/two", "data/x", "data/x/one"}, 3},
      {{"data//x/.."}, {"data", "data/two", "data/x", "data/x/one"}, 3},
      {{"a/../b"}, {"b"}, 5},
      {{"missing", "b"}, {"b"}, 5},
      {{"a", "a/b"}, {"a", "a/b", "a/b/c", "a/z"}, 7},
      {{"a/b", "a"}, {"a/b", "a/b/c", "a", "a/z"}, 7},
      {{"link"}, {"link"}, 0},
      {{"."}, {"a", "a/b", "a/b/c", "a/z", "b", "data", "data/two", "data/x", "data/x/one", "link"}, 15},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    auto s = Select(*root, c.paths);
    ASSERT_TRUE(s) << s.error().what();
    EXPECT_EQ(names(*s), c.want) << ::testing::PrintToString(c.paths);
    EXPECT_EQ(s->bytes, c.bytes) << ::testing::PrintToString(c.paths);
  }
  auto s = Select(*root, {"link", "data/two"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->entries[0].Link, "data/two");
  EXPECT_TRUE(s->entries[0].Info.isSymlink());
  EXPECT_EQ(s->entries[1].Link, "");
}

TEST_F(SelectTest, RefusedPaths) {
  // One bad path fails the whole selection, even beside a good one. The third climbs out only once
  // cleaned: a/../../x becomes ../x.
  for (const char* p : {"../x", "/abs", "a/../../x", ".."}) {
    auto s = Select(*root, {"b", p});
    ASSERT_FALSE(s) << p;
    EXPECT_TRUE(s.error().is(ErrInvalidPath()));
  }
  EXPECT_EQ(Select(*root, {"/abs"}).error().what(), "invalid snapshot path: \"/abs\"");
  // The limit counts the paths as given, duplicates included: 64 times the same file passes, one
  // more does not.
  std::vector<std::string> many(64, "b");
  EXPECT_TRUE(Select(*root, many));
  many.push_back("b");
  auto s = Select(*root, many);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrInvalidPath()));
  EXPECT_EQ(s.error().what(), "invalid snapshot path: 65 paths, at most 64");
}

TEST(RestoreHelpers, OpenRestoreDir) {
  TempDir tmp;
  auto fresh = OpenRestoreDir(tmp / "new/deep", false);
  ASSERT_TRUE(fresh) << fresh.error().what();
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new/deep").c_str(), &st), 0);
  // Fails on any permission bit beyond 0750 but lets the umask take bits away, so 0700 passes too.
  EXPECT_EQ(st.st_mode & 0777 & ~0750u, 0u);
  EXPECT_TRUE(OpenRestoreDir(tmp / "new/deep", false));  // empty is fine
  tmp.write("new/deep/f", "x");
  auto full = OpenRestoreDir(tmp / "new/deep", false);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrRestoreDirNotEmpty()));
  EXPECT_EQ(full.error().what(), "restore directory is not empty");
  EXPECT_TRUE(OpenRestoreDir(tmp / "new/deep", true));
}

TEST(RestoreHelpers, DirFileAndLink) {
  TempDir tmp;
  tmp.write("outside/target", "keep");
  auto root = OpenRestoreDir(tmp / "r", false);
  ASSERT_TRUE(root);

  // The missing parent d is made as well, and 0500 comes out as 0700: the owner needs write
  // permission to put the entries below it.
  ASSERT_TRUE(RestoreDir(*root, "d/e", 0500));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "r/d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link at the name is replaced, never written through.
  ASSERT_EQ(::symlink((tmp / "outside/target").c_str(), (tmp / "r/d/e/f").c_str()), 0);
  TimePoint mtime(std::chrono::seconds(1600000000));
  StringReader content("new bytes");
  // This mode carries the regular-file type bit, 0100000, besides the permissions; the next
  // restores pass permissions alone.
  ASSERT_TRUE(RestoreFile(*root, "d/e/f", 0100640, mtime, content));
  EXPECT_EQ(tmp.read("outside/target"), "keep");
  // lstat looks at the name itself; stat would also report a regular file if the link were still
  // there.
  ASSERT_EQ(::lstat((tmp / "r/d/e/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(tmp.read("r/d/e/f"), "new bytes");

  StringReader more("x");
  ASSERT_TRUE(RestoreFile(*root, "p/q/new", 0755, mtime, more));  // parents made
  // A file or an empty directory at the name is replaced too.
  StringReader again("again"), overDir("over a directory");
  ASSERT_TRUE(RestoreFile(*root, "p/q/new", 0600, mtime, again));
  EXPECT_EQ(tmp.read("r/p/q/new"), "again");
  ASSERT_EQ(::stat((tmp / "r/p/q/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(RestoreDir(*root, "p/empty", 0755));
  ASSERT_TRUE(RestoreFile(*root, "p/empty", 0644, mtime, overDir));
  EXPECT_EQ(tmp.read("r/p/empty"), "over a directory");
  // The target is kept as the text given, though nothing exists where it points.
  ASSERT_TRUE(RestoreSymlink(*root, "d/e/f", "../../elsewhere"));
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "r/d/e/f"), "../../elsewhere");
  // A link in the way of a parent is refused, not followed.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "r/up").c_str()), 0);
  StringReader evil("evil");
  // Following the link would overwrite outside/target here, and create outside/l in the next call.
  EXPECT_FALSE(RestoreFile(*root, "up/target", 0644, mtime, evil));
  EXPECT_FALSE(RestoreSymlink(*root, "up/l", "x"));
  EXPECT_EQ(tmp.read("outside/target"), "keep");
  EXPECT_FALSE(tmp.exists("outside/l"));
}

// One task keeps swapping a directory for a link to outside while eight
// writers restore files beneath it: nothing may ever land outside.
TEST(RestoreHelpers, SwappedDirectoryNeverLeadsOutside) {
  // Each way of resolving paths faces the same race, in a temporary directory of its own.
  for (auto resolver : {rootdir::Resolver::Openat2, rootdir::Resolver::Walk}) {
    TempDir tmp;
    ::mkdir((tmp / "outside").c_str(), 0755);
    ::mkdir((tmp / "r").c_str(), 0755);
    auto root = rootdir::Root::open(tmp / "r", resolver);
    ASSERT_TRUE(root);
    std::atomic<bool> stop{false};
    // d starts as a real directory and d.other as the link. Exchanging them means d always exists,
    // as one or the other, so a writer can meet the link at any step of its path.
    std::string d = tmp / "r/d", other = tmp / "r/d.other";
    ::mkdir(d.c_str(), 0755);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), other.c_str()), 0);
    std::jthread swapper([&] {
      // Exchanges the directory and the link at d, atomically, again and again.
      while (!stop.load()) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < 8; ++w) {
      // w is captured by value because the loop goes on changing it. Results are dropped, since a
      // call that meets the link may well fail; only what lands outside counts.
      writers.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i) {
          StringReader data("x");
          (void)RestoreFile(*root, "d/sub/f" + std::to_string(w), 0644, TimePoint{}, data);
          (void)RestoreSymlink(*root, "d/l" + std::to_string(w), "t");
          (void)RestoreDir(*root, "d/dir" + std::to_string(w), 0755);
        }
      });
    }
    // Destroying the jthreads joins them, so the swapping goes on until the last writer is done.
    // The swapper heeds only the stop flag, which must be set before its join.
    writers.clear();
    stop = true;
    swapper.join();
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "outside"));
  }
}

}  // namespace
}  // namespace kelvo::snapshot
