// What the snapshotter's tests share: a tree to save, how its restored copy
// compares, and a fixture with a snapshotter over an in-memory bucket.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "internal/rootdir/rootdir.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::snapshot::quarnel::snapshotter_fixture {

using kelvo::testing::TempDir;
using testsupport::randomData;

inline const Context kSnapshotCtx = Context::background();

using testsupport::expectSameTree;

// A restore keeps every time, and opens each directory to its owner.
inline const testsupport::SameTree kRestored{.directoryTimes = true, .directoryModes = true};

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

}  // namespace kelvo::snapshot::quarnel::snapshotter_fixture
