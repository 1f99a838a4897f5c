// What the snapshotter's tests share: a tree to save, the comparison of a
// tree with its restored copy, and a fixture with a snapshotter over an
// in-memory bucket.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "internal/rootdir/rootdir.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/support.h"

namespace kelvo::snapshot::quarnel::fixture {

using kelvo::testing::TempDir;
using testsupport::randomData;

inline const Context kCtx = Context::background();

// Every entry beneath dir by its slash-separated name, links not followed.
inline std::map<std::string, rootdir::FileInfo> entriesOf(const std::string& dir) {
  std::map<std::string, rootdir::FileInfo> out;
  auto root = rootdir::Root::open(dir);
  EXPECT_TRUE(root) << root.error().what();
  if (!root) return out;
  auto st = root->walk(".", [&](const std::string& path, const rootdir::FileInfo& info) -> Result<rootdir::WalkAction> {
    if (path != ".") out[path] = info;
    return rootdir::WalkAction::Continue;
  });
  EXPECT_TRUE(st) << st.error().what();
  return out;
}

inline std::string contentOf(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// b holds what a holds: the same names and kinds, link targets, times,
// bytes and file modes; a directory's mode gains the owner's bits.
inline void expectSameTree(const std::string& a, const std::string& b) {
  auto left = entriesOf(a), right = entriesOf(b);
  std::vector<std::string> leftNames, rightNames;
  for (const auto& [name, info] : left) leftNames.push_back(name);
  for (const auto& [name, info] : right) rightNames.push_back(name);
  ASSERT_EQ(leftNames, rightNames);
  auto ra = rootdir::Root::open(a).value();
  auto rb = rootdir::Root::open(b).value();
  for (const auto& [rel, sa] : left) {
    const rootdir::FileInfo& sb = right[rel];
    EXPECT_EQ(sa.mode & S_IFMT, sb.mode & S_IFMT) << rel;
    if (sa.isSymlink()) {
      EXPECT_EQ(ra.readlink(rel).value(), rb.readlink(rel).value()) << rel;
      continue;
    }
    EXPECT_EQ(sa.mtime, sb.mtime) << rel;
    if (sa.isRegular()) {
      EXPECT_EQ(sa.perm(), sb.perm()) << rel;
      EXPECT_TRUE(contentOf(a + "/" + rel) == contentOf(b + "/" + rel)) << rel;
    } else {
      EXPECT_EQ(sa.perm() | 0700, sb.perm()) << rel;
    }
  }
}

// A tree with modes, times, a link, empty files and directories, a file of
// several chunks and many small files. Windows makes links only for whoever
// holds the privilege of making them: without it the tree has no link.
inline void makeTree(const TempDir& t, const std::string& dir) {
  t.write(dir + "/a.txt", "alpha\n");
  t.write(dir + "/sub/deep/b.bin", std::string(300000, '\x07'));
  t.write(dir + "/empty", "");
  t.write(dir + "/big.bin", randomData(9 << 20, 7));
  for (int i = 0; i < 200; ++i) t.write(fmt::format("{}/many/f{:03}", dir, i), fmt::format("file {}\n", i));
  auto root = rootdir::Root::open(t / dir);
  ASSERT_TRUE(root) << root.error().what();
  ASSERT_TRUE(root->mkdir("void", 0755));
  ASSERT_TRUE(root->chmod("a.txt", 0640));
  ASSERT_TRUE(root->chmod("sub/deep/b.bin", 0755));
  Status linked = root->symlink("sub/deep/b.bin", "link");
  if (!linked) {
    int e = rootdir::errnoOf(linked.error());
    ASSERT_TRUE(e == EPERM || e == EOPNOTSUPP) << linked.error().what();
  }
  ASSERT_TRUE(root->mkdir("locked", 0500));
  TimePoint when(std::chrono::seconds(1600000000) + std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(root->chtimes("a.txt", when, when));
  ASSERT_TRUE(root->chtimes("sub", when, when));
}

class SnapshotterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<kelvo::testing::MemoryStore>();
    clock = std::make_shared<FakeClock>();
    opener = std::make_shared<ObjectStore>(mem);
    snap = std::make_unique<Snapshotter>(opener, clock, std::chrono::hours(2), 8);
    grant.Bucket = "bkt";
    grant.Prefix = "vol/";
    grant.RepositoryKey = std::string(32, 'k');
  }

  std::vector<std::string> keys(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& k : mem->keys("bkt")) {
      if (k.rfind(prefix, 0) == 0) out.push_back(k);
    }
    return out;
  }

  std::shared_ptr<kelvo::testing::MemoryStore> mem;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Opener> opener;
  std::unique_ptr<Snapshotter> snap;
  Grant grant;
};

}  // namespace kelvo::snapshot::quarnel::fixture
