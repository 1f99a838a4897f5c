#include "internal/snapshot/quarnel/snapshotter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "internal/base/native.h"
#include "internal/snapshot/quarnel/engine.h"
#include "internal/snapshot/quarnel/storage.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"
#include "tests/internal/snapshot/quarnel/snapshotter_fixture.h"

namespace kelvo::snapshot::quarnel {
namespace {

using namespace snapshotter_fixture;

TEST_F(SnapshotterTest, AtMostFourFullPacksAreStoredAtOnce) {
  // Every full pack waits in memory until it is stored; while four are being
  // stored, the writers wait instead of filling more. Each store of a pack
  // is held until a fifth one starts (which must not happen) or for 2 s.
  TempDir t;
  for (int i = 0; i < 140; ++i) t.write(fmt::format("src/f{:03}", i), randomData(1 << 20, 100 + i));
  std::mutex mu;
  std::condition_variable cv;
  int storing = 0, most = 0;
  mem->setFault([&](const std::string& op, const std::string& key) -> std::optional<Error> {
    if (op != "Put" || key.rfind("vol/quarnel/p", 0) != 0) return std::nullopt;
    std::unique_lock lk(mu);
    most = std::max(most, ++storing);
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(2), [&] { return storing > 4; });
    --storing;
    return std::nullopt;
  });
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_GE(keys("vol/quarnel/p").size(), 7u);
  EXPECT_LE(most, 4);
  mem->setFault(nullptr);
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {}));
  expectSameTree(t / "src", t / "out", kRestored);
}

TEST_F(SnapshotterTest, PasswordNeedsSixteenKeyBytes) {
  grant.RepositoryKey = std::string(15, 'k');
  TempDir t;
  t.write("src/x", "x");
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().what(), "grant carries no repository key");
  EXPECT_EQ(mem->total(), 0);

  grant.RepositoryKey = std::string(16, 'k');
  auto pw = password(grant);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 43u);
  EXPECT_EQ(std::string(kDefaultPasswordLabel).size(), 23u);
  EXPECT_NE(*pw, password(grant, "another-label-of-23-b:").value());
}

TEST_F(SnapshotterTest, SaveRestoreVerifyRoundTrip) {
  TempDir t;
  makeTree(t, "src");
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->Format, "quarnel");
  EXPECT_EQ(m->ID.size(), 32u);
  EXPECT_EQ(m->Files, 204);
  std::int64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(nativePath(t / "src"))) {
    if (e.is_regular_file() && !e.is_symlink()) bytes += static_cast<std::int64_t>(e.file_size());
  }
  EXPECT_EQ(m->Bytes, bytes);
  EXPECT_EQ(m->Paths, std::vector<std::string>{"."});

  // The first save writes the format blobs, packs of both kinds, an index
  // blob, and leaves no session marker.
  EXPECT_EQ(keys("vol/quarnel/quarnel.").size(), 2u);
  EXPECT_FALSE(keys("vol/quarnel/p").empty());
  EXPECT_FALSE(keys("vol/quarnel/q").empty());
  EXPECT_FALSE(keys("vol/quarnel/xn0_").empty());
  EXPECT_TRUE(keys("vol/quarnel/s").empty());

  mem->resetCounts();
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {}));
  expectSameTree(t / "src", t / "out", kRestored);
  // The 200 small files of one pack come in a handful of ranged reads.
  EXPECT_LT(mem->counts()["Get"], 60);
  EXPECT_TRUE(snap->Verify(kSnapshotCtx, grant, m->ID));

  // Restoring into a directory with entries needs Overwrite.
  auto again = snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrRestoreDirNotEmpty()));
  EXPECT_TRUE(snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {true}));
}

// A file of many chunks comes back byte for byte whether one task fetches
// its chunks or several take turns, and a chunk that cannot be read fails
// the restore instead of leaving the file short.
TEST_F(SnapshotterTest, ChunkedFilesRestoreWhateverTheWorkers) {
  TempDir t;
  t.write("src/huge.bin", randomData(24 << 20, 11));
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m) << m.error().what();
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(workers);
    snap->Parallel = workers;
    std::string out = t / ("out" + std::to_string(workers));
    ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, m->ID, out, {}));
    expectSameTree(t / "src", out, kRestored);
  }

  // Reads of data past the first two chunks fail.
  std::atomic<int> reads = 0;
  mem->setFault([&](const std::string& op, const std::string& key) -> std::optional<Error> {
    if (op == "Get" && key.rfind("vol/quarnel/p", 0) == 0 && ++reads > 2) return newError("connection reset");
    return std::nullopt;
  });
  for (int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    reads = 0;
    snap->Parallel = workers;
    auto r = snap->Restore(kSnapshotCtx, grant, m->ID, t / ("failed" + std::to_string(workers)), {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("connection reset"), std::string::npos) << r.error().what();
  }
}

// Tasks of submitFirst() run before those of submit() still queued, each
// kind in its order; a failure drops both kinds.
TEST(WorkPool, UrgentTasksRunFirstAndFailuresDropAll) {
  WorkPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> ran;
  pool.submit([&]() -> Status {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    return {};
  });
  auto task = [&](std::string name, bool ok) {
    return [&, name, ok]() -> Status {
      std::lock_guard lk(mu);
      ran.push_back(name);
      return ok ? Status{} : fail(newError(name + " failed"));
    };
  };
  pool.submit(task("a", true));
  pool.submit(task("b", true));
  pool.submitFirst(task("c", true));
  pool.submitFirst(task("d", false));
  pool.submitFirst(task("e", true));
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  Status st = pool.wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "d failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"c", "d"}));
}

// A pool whose threads all wait for work ends, whatever their number; tasks
// still queued when it ends are run first.
TEST(WorkPool, EndsWithEveryThreadIdle) {
  std::atomic<int> ran = 0;
  for (int i = 0; i < 20; ++i) {
    WorkPool pool(1 + i % 6);
    pool.submit([&]() -> Status {
      ++ran;
      return {};
    });
    ASSERT_TRUE(pool.wait());
    pool.submit([&]() -> Status {
      ++ran;
      return {};
    });
  }
  EXPECT_EQ(ran, 40);
}

// A large file is read in blocks by one thread while the pool finds the
// boundaries in them; its chunks are the splitter's whatever the number of
// workers and however much was scanned ahead, for a file that ends on a
// block's end and one that does not, with cuts both at boundaries and at
// the maximum. A file that changed after it was scanned ahead is stored as
// it is now.
TEST(Upload, LargeFilesAreCutWhereTheSplitterCuts) {
  TempDir t;
  Bytes run(20 << 20, '\0');
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = "abc"[i % 3];
  Bytes big = randomData(12 << 20, 21) + run + randomData(8 << 20, 22);
  Bytes odd = big.substr(0, (9 << 20) + 777);
  t.write("src/big.bin", big);
  t.write("src/odd.bin", odd);
  testing::MemBlobs blobs;
  FakeClock clock;
  auto c = Contents::open(kSnapshotCtx, blobs, testing::sharedRepository(), clock).value();
  std::map<std::string, std::string> want = {
      {"big.bin", writeObject(kSnapshotCtx, *c, big, 0, kHeaderZstdFastest, kHeaderZstdFastest).value()},
      {"odd.bin", writeObject(kSnapshotCtx, *c, odd, 0, kHeaderZstdFastest, kHeaderZstdFastest).value()}};
  auto root = rootdir::Root::open(t / "src").value();
  auto sel = Select(root, {"."}).value();
  auto tree = buildTree(root, sel.entries).value();
  auto upload = [&](int workers, const Prescan* early) {
    UploadStats stats;
    auto e = uploadTree(kSnapshotCtx, *c, root, *tree, std::nullopt, workers, stats, early);
    EXPECT_TRUE(e) << e.error().what();
    std::map<std::string, std::string> got;
    if (!e) return got;
    auto listing = readDirectory(kSnapshotCtx, *c, e->obj);
    EXPECT_TRUE(listing) << listing.error().what();
    if (listing) {
      for (const DirEntry& f : listing->first) got[f.name] = f.obj;
    }
    return got;
  };
  constexpr int kNone = -1, kAll = 1 << 20;
  struct Case {
    int workers, ahead;  // blocks scanned ahead
  };
  for (Case k : {Case{1, kNone}, Case{3, kNone}, Case{8, kNone}, Case{3, 0}, Case{3, 5}, Case{8, 15}, Case{1, kAll},
                 Case{8, kAll}}) {
    SCOPED_TRACE(::testing::Message() << k.workers << " workers, " << k.ahead << " ahead");
    Prescan early;
    int blocks = 0;
    if (k.ahead != kNone) early.run(kSnapshotCtx, root, *tree, k.workers, [&] { return blocks++ >= k.ahead; });
    EXPECT_EQ(upload(k.workers, k.ahead == kNone ? nullptr : &early), want);
  }
  Prescan early;
  early.run(kSnapshotCtx, root, *tree, 4, [] { return false; });
  Bytes changed = odd;
  std::reverse(changed.begin(), changed.end());
  t.write("src/odd.bin", changed);
  auto got = upload(4, &early);
  EXPECT_EQ(got["big.bin"], want["big.bin"]);
  EXPECT_EQ(readObject(kSnapshotCtx, *c, got["odd.bin"]).value(), changed);
  EXPECT_TRUE(c->flush(kSnapshotCtx));
}

TEST_F(SnapshotterTest, ResaveWithParentStoresNoFileData) {
  TempDir t;
  makeTree(t, "src");
  auto first = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(first) << first.error().what();
  auto packs = keys("vol/quarnel/p");
  auto second = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {first->ID});
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_NE(first->ID, second->ID);
  EXPECT_EQ(keys("vol/quarnel/p"), packs);

  // One changed file adds its own data only.
  t.write("src/many/f007", "changed\n");
  auto third = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {second->ID});
  ASSERT_TRUE(third);
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, third->ID, t / "out", {}));
  expectSameTree(t / "src", t / "out", kRestored);
  // The earlier snapshot is still there as it was.
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, first->ID, t / "old", {}));
  EXPECT_EQ(t.read("old/many/f007"), "file 7\n");
}

TEST_F(SnapshotterTest, MissingRepositoryAndSnapshotAreSnapshotMissing) {
  TempDir t;
  for (std::string id : {"0123456789abcdef0123456789abcdef", "20250314T081502.042000000Z"}) {
    auto st = snap->Restore(kSnapshotCtx, grant, id, t / "out", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrSnapshotMissing())) << st.error().what();
    EXPECT_TRUE(snap->Verify(kSnapshotCtx, grant, id).error().is(ErrSnapshotMissing()));
    EXPECT_TRUE(snap->Delete(kSnapshotCtx, grant, id));
  }
  EXPECT_TRUE(mem->keys("bkt").empty());

  t.write("src/x", "x");
  ASSERT_TRUE(snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {}));
  for (std::string id : {"0123456789abcdef0123456789abcdef", "20250314T081502.042000000Z"}) {
    auto st = snap->Restore(kSnapshotCtx, grant, id, t / "out2", {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrSnapshotMissing()));
    EXPECT_EQ(st.error().what(), "snapshot " + id + ": snapshot not found");
    EXPECT_TRUE(snap->Delete(kSnapshotCtx, grant, id));
  }
}

TEST_F(SnapshotterTest, DeleteRemovesTheSnapshotOnly) {
  TempDir t;
  t.write("src/x", "x");
  auto a = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  auto b = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(snap->Delete(kSnapshotCtx, grant, a->ID));
  EXPECT_TRUE(snap->Restore(kSnapshotCtx, grant, a->ID, t / "a", {}).error().is(ErrSnapshotMissing()));
  EXPECT_TRUE(snap->Restore(kSnapshotCtx, grant, b->ID, t / "b", {}));
  EXPECT_EQ(t.read("b/x"), "x");
}

TEST_F(SnapshotterTest, DamageIsCorruptionAndStoreFailuresAreNot) {
  TempDir t;
  makeTree(t, "src");
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m);
  auto packs = keys("vol/quarnel/p");
  ASSERT_FALSE(packs.empty());

  // A flipped byte inside a data pack.
  std::string original = *mem->object("bkt", packs[0]);
  std::string bad = original;
  bad[bad.size() / 2] ^= 0x40;
  mem->setObject("bkt", packs[0], bad);
  auto v = snap->Verify(kSnapshotCtx, grant, m->ID);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(ErrCorrupt())) << v.error().what();

  // A pack that is gone: no fallback to another format, and corrupt.
  ASSERT_TRUE(mem->Delete(kSnapshotCtx, "bkt", packs[0]));
  auto r = snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrSnapshotMissing())) << r.error().what();
  EXPECT_TRUE(snap->Verify(kSnapshotCtx, grant, m->ID).error().is(ErrCorrupt()));
  mem->setObject("bkt", packs[0], original);

  // A store that fails its reads of data: the store's error.
  mem->setFault([&](const std::string& op, const std::string& key) -> std::optional<Error> {
    if (op == "Get" && key.rfind("vol/quarnel/p", 0) == 0) return newError("connection refused");
    return std::nullopt;
  });
  auto down = snap->Verify(kSnapshotCtx, grant, m->ID);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().is(ErrCorrupt())) << down.error().what();
  EXPECT_TRUE(isStoreError(down.error()));
}

TEST_F(SnapshotterTest, WrongKeyIsInvalidPassword) {
  TempDir t;
  t.write("src/x", "x");
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m);
  grant.RepositoryKey = std::string(32, 'K');
  auto st = snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what().find("invalid repository password"), std::string::npos) << st.error().what();
  EXPECT_FALSE(st.error().is(ErrSnapshotMissing()));
}

TEST_F(SnapshotterTest, MaxBytesBoundsTheSelection) {
  TempDir t;
  t.write("src/a", std::string(60, 'a'));
  t.write("src/b", std::string(40, 'b'));
  EXPECT_TRUE(snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {"", 100}));
  EXPECT_TRUE(snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {"", 0}));
  auto over = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {"", 99});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrTooLarge()));
  EXPECT_EQ(over.error().what(), "snapshot larger than its limit: 100 bytes selected, limit 99");
}

TEST_F(SnapshotterTest, FailedSelectionCreatesNoRepository) {
  // The repository is opened while the selection is made; a missing one
  // must not be created for a save that fails before it stores anything.
  TempDir t;
  t.write("src/a", std::string(60, 'a'));
  auto over = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {"", 10});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrTooLarge()));
  auto gone = snap->Save(kSnapshotCtx, grant, t / "missing", {"."}, {});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().what().find("open snapshot root"), std::string::npos) << gone.error().what();
  EXPECT_TRUE(mem->keys("bkt").empty());
  // When both fail, the selection's failure is the one reported.
  Grant keyless = grant;
  keyless.RepositoryKey.clear();
  auto both = snap->Save(kSnapshotCtx, keyless, t / "src", {"."}, {"", 10});
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().is(ErrTooLarge()));
  // A selection that stands creates it.
  auto made = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(made) << made.error().what();
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, made->ID, t / "out", {}));
  EXPECT_EQ(t.read("out/a"), std::string(60, 'a'));
}

TEST_F(SnapshotterTest, BuildTreeSortsWhateverTheSelectionOrder) {
  TempDir t;
  t.write("src/b/c", "c");
  t.write("src/a", "a");
  auto root = rootdir::Root::open(t / "src");
  ASSERT_TRUE(root);
  auto sel = Select(*root, {"b/c", "a"});
  ASSERT_TRUE(sel);
  auto tree = buildTree(*root, sel->entries);
  ASSERT_TRUE(tree);
  ASSERT_EQ((*tree)->children.size(), 2u);
  EXPECT_EQ((*tree)->children[0]->name, "a");
  EXPECT_EQ((*tree)->children[1]->name, "b");
  EXPECT_EQ((*tree)->children[1]->kind, node::Kind::Dir);
  ASSERT_EQ((*tree)->children[1]->children.size(), 1u);
  EXPECT_EQ((*tree)->children[1]->children[0]->path, "b/c");
}

TEST_F(SnapshotterTest, IgnoreFilesLeaveMatchesOut) {
  TempDir t;
  t.write("src/.quarnelignore", "*.log\ncache/\n");
  t.write("src/keep.txt", "k");
  t.write("src/drop.log", "d");
  t.write("src/sub/also.log", "d");
  t.write("src/sub/.quarnelignore", "!also.log\n");
  t.write("src/cache/x", "x");
  auto m = snap->Save(kSnapshotCtx, grant, t / "src", {"."}, {});
  ASSERT_TRUE(m);
  ASSERT_TRUE(snap->Restore(kSnapshotCtx, grant, m->ID, t / "out", {}));
  EXPECT_TRUE(t.exists("out/keep.txt"));
  EXPECT_TRUE(t.exists("out/.quarnelignore"));
  EXPECT_FALSE(t.exists("out/drop.log"));
  EXPECT_FALSE(t.exists("out/cache"));
  EXPECT_TRUE(t.exists("out/sub/also.log"));
}

// A save in which an entry cannot be read fails, naming how many and the
// first, and stores no snapshot.
TEST_F(SnapshotterTest, UnreadableEntryFailsTheSave) {
  using testing::MemBlobs;
  TempDir t;
  t.write("src/a", "a");
  t.write("src/gone1", "g");
  t.write("src/gone2", "g");
  auto root = rootdir::Root::open(t / "src");
  auto sel = Select(*root, {"."});
  auto tree = buildTree(*root, sel->entries);
  ASSERT_TRUE(tree);
  std::filesystem::remove(nativePath(t / "src/gone1"));
  std::filesystem::remove(nativePath(t / "src/gone2"));
  MemBlobs blobs;
  FakeClock c;
  auto contents = Contents::open(kSnapshotCtx, blobs, testing::sharedRepository(), c);
  ASSERT_TRUE(contents);
  UploadStats stats;
  auto e = uploadTree(kSnapshotCtx, **contents, *root, **tree, std::nullopt, 4, stats);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().what(), "2 entries could not be read, the first open gone1: no such file or directory");
  EXPECT_EQ(stats.errorCount, 2);
}

TEST(SnapshotStorage, MapsStoreErrors) {
  EXPECT_TRUE(mapErr(wrapWith("k: snapshot not found", ErrSnapshotMissing())).is(ErrBlobNotFound()));
  EXPECT_FALSE(mapErr(wrapWith("k: snapshot not found", ErrSnapshotMissing())).is(ErrSnapshotMissing()));
  EXPECT_TRUE(mapErr(ErrOutOfRange()).is(ErrInvalidRange()));
  Error other = newError("connection reset");
  Error mapped = mapErr(other);
  EXPECT_TRUE(isStoreError(mapped));
  EXPECT_TRUE(mapped.is(other));
  EXPECT_EQ(mapped.what(), "connection reset");

  auto s = std::make_shared<storage>("h-1", nullptr);
  registerStorage(s);
  auto found = storageOfConfig(encodeLocalConfig("h-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), s.get());
  unregisterStorage("h-1");
  auto closed = storageOfConfig(encodeLocalConfig("h-1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().what(), "snapshot store handle is closed");
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
