// Repository maintenance: garbage goes only when every margin allows it,
// and whatever a live snapshot, a concurrent writer or a lagging reader
// still needs stays, whatever step a run is stopped at.
#include "internal/snapshot/quarnel/maintenance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "internal/snapshot/quarnel/engine.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "internal/snapshot/quarnel/storage.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/internal/snapshot/quarnel/maintenance_fixture.h"
#include "tests/internal/snapshot/quarnel/memblobs.h"
#include "tests/support/support.h"

namespace kelvo::snapshot::quarnel {
namespace {

using namespace maintenance_fixture;

// A bucket whose objects carry the fake clock's time, reached through the
// repository format's storage, with the repository keys of the test file.
class Bucket {
 public:
  Bucket() {
    mem->setNow([c = clock] { return c->now(); });
    grant.Bucket = "bkt";
    grant.Prefix = "vol/";
    blobs = std::make_shared<storage>("maintenance-test", ObjectStore(mem).Open(kCtx, grant).value());
  }

  struct Conn {
    std::unique_ptr<Contents> contents;
    std::unique_ptr<Manifests> manifests;
  };
  // A connection as one operation makes it.
  Conn open() {
    auto c = Contents::open(kCtx, *blobs, repo(), *clock);
    EXPECT_TRUE(c) << c.error().what();
    auto m = Manifests::load(kCtx, **c, *clock, true);
    EXPECT_TRUE(m) << m.error().what();
    return {std::move(*c), std::move(*m)};
  }

  // Saves files as one snapshot over c (left unflushed when flush is off).
  std::string save(Conn& c, const Files& files, bool flush = true) {
    std::string dir = fmt::format("{}/src{}", tmp.path, ++dirs_);
    writeTree(dir, files);
    auto root = rootdir::Root::open(dir);
    auto sel = Select(*root, {"."});
    auto tree = buildTree(*root, sel->entries);
    UploadStats stats;
    auto e = uploadTree(kCtx, *c.contents, *root, **tree, std::nullopt, 4, stats);
    EXPECT_TRUE(e) << e.error().what();
    SnapshotManifest m;
    m.startTime = nanosOf(clock->now());
    m.rootEntry = *e;
    auto id = saveSnapshot(*c.manifests, m);
    if (flush) {
      EXPECT_TRUE(c.manifests->flush(kCtx));
      EXPECT_TRUE(c.contents->flush(kCtx));
    }
    saved[*id] = files;
    return *id;
  }
  std::string save(const Files& files) {
    auto c = open();
    return save(c, files);
  }
  void remove(const std::string& id) {
    auto c = open();
    c.manifests->remove(id);
    ASSERT_TRUE(c.manifests->flush(kCtx));
    ASSERT_TRUE(c.contents->flush(kCtx));
    saved.erase(id);
  }
  Result<MaintenanceStats> maintain(const SafetyMargins& margins = {}) {
    auto c = Contents::open(kCtx, *blobs, repo(), *clock);
    if (!c) return fail(c.error());
    auto m = Manifests::load(kCtx, **c, *clock, true);
    if (!m) return fail(m.error());
    return fullMaintenance(kCtx, **c, **m, repo(), *clock, margins);
  }

  // Every snapshot still saved restores byte for byte and reads whole.
  void expectAllRestore() {
    auto c = open();
    for (const auto& [id, files] : saved) {
      auto e = c.manifests->get(id);
      ASSERT_TRUE(e) << "snapshot " << id << " is gone";
      auto m = decodeSnapshotManifest(e->data);
      ASSERT_TRUE(m);
      std::string out = fmt::format("{}/out{}", tmp.path, ++dirs_);
      auto root = OpenRestoreDir(out, false);
      ASSERT_TRUE(root);
      auto st = restoreTree(kCtx, *c.contents, m->rootEntry, *root, 4);
      ASSERT_TRUE(st) << "snapshot " << id << ": " << st.error().what();
      EXPECT_EQ(readTree(out), files) << "snapshot " << id;
      auto all = readAll(kCtx, *c.contents, m->rootEntry);
      EXPECT_TRUE(all) << all.error().what();
    }
  }

  std::vector<std::string> keys(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& k : mem->keys("bkt")) {
      if (k.rfind("vol/quarnel/" + prefix, 0) == 0) out.push_back(k.substr(12));
    }
    return out;
  }
  bool has(const std::string& blob) const { return mem->size("bkt", "vol/quarnel/" + blob) >= 0; }

  static const Repository& repo() { return testing::sharedRepository(); }

  std::shared_ptr<kelvo::testing::MemoryStore> mem = std::make_shared<kelvo::testing::MemoryStore>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Grant grant;
  std::shared_ptr<storage> blobs;
  std::map<std::string, Files> saved;
  TempDir tmp;

 private:
  int dirs_ = 0;
};

// The data packs that hold a content of data.
std::set<std::string> packsOf(Bucket& b, const std::string& data) {
  auto c = b.open();
  Bytes h = c.contents->hash(data);
  std::set<std::string> out;
  for (const IndexEntry& e : c.contents->entries()) {
    if (e.id.prefix == 0 && e.id.hash == h) out.insert(e.packBlobID);
  }
  return out;
}

// A deleted snapshot's own data is marked once it is 24 hours old, dropped
// once two collections four hours apart (less one hour of margin) found it
// unreferenced, and its pack goes once the blobs naming it are gone four
// hours after that; the data it shared moves out of the mostly dead pack
// and every live snapshot restores at every hour on the way.
TEST(Maintenance, MarginsDecideWhenGarbageGoes) {
  Bucket b;
  // The repository's own blobs never count as packs, though one begins
  // with "q".
  for (const char* id : {"quarnel.repository", "quarnel.blobcfg"}) ASSERT_TRUE(b.blobs->put(kCtx, id, "{}"));
  std::string shared = randomData(300000, 1), unique = randomData(900000, 2);
  std::string a = b.save({{"shared.bin", shared}, {"unique.bin", unique}});
  b.save({{"keep/shared.bin", shared}, {"keep/small.txt", "small\n"}});
  auto packs = packsOf(b, unique);
  ASSERT_EQ(packs.size(), 1u);
  std::string pack = *packs.begin();
  b.clock->advance(std::chrono::minutes(30));
  b.remove(a);

  int marked = -1, rewritten = -1, dropped = -1, gone = -1;
  for (int hour = 0; hour <= 40; ++hour) {
    auto st = b.maintain();
    ASSERT_TRUE(st) << "hour " << hour << ": " << st.error().what();
    if (st->contentsMarked > 0 && marked < 0) marked = hour;
    if (st->contentsRewritten > 0 && rewritten < 0) rewritten = hour;
    if (st->contentsDropped > 0 && dropped < 0) dropped = hour;
    if (!b.has(pack) && gone < 0) gone = hour;
    b.expectAllRestore();
    b.clock->advance(std::chrono::hours(1));
  }
  EXPECT_EQ(marked, 24);     // the contents were written at hour 0
  EXPECT_EQ(rewritten, 24);  // the shared chunk leaves the mostly dead pack at once
  EXPECT_EQ(dropped, 30);    // deleted at 24: the collection at 26 started over an hour later
  EXPECT_EQ(gone, 34);       // the compacted blob of hour 30 covers the rest from hour 34
  EXPECT_TRUE(b.has("quarnel.repository") && b.has("quarnel.blobcfg"));
  EXPECT_TRUE(packsOf(b, unique).empty());
  EXPECT_EQ(packsOf(b, shared).size(), 1u);
  // The index is back to a handful of blobs.
  EXPECT_LE(indexSetOf(b.blobs->list(kCtx, "x").value(), false).blobIDs.size(), 3u);
}

// A writer that found a content live before a run marked it stores a
// snapshot that reaches it: the next run makes it live again, and neither
// the content nor its pack ever goes.
TEST(Maintenance, AConcurrentWriterKeepsWhatItReused) {
  Bucket b;
  std::string data = randomData(200000, 3);
  std::string gone = b.save({{"f.bin", data}});
  b.remove(gone);
  b.clock->advance(std::chrono::hours(25));
  auto writer = b.open();  // its index still has the data live

  auto first = b.maintain();
  ASSERT_TRUE(first);
  EXPECT_GT(first->contentsMarked, 0);
  b.save(writer, {{"again/f.bin", data}});
  EXPECT_FALSE(packsOf(b, data).empty());

  int undeleted = 0;
  for (int hour = 0; hour < 48; ++hour) {
    b.clock->advance(std::chrono::hours(1));
    auto st = b.maintain();
    ASSERT_TRUE(st) << st.error().what();
    undeleted += st->contentsUndeleted;
    b.expectAllRestore();
  }
  EXPECT_EQ(undeleted, 1);
}

// Packs of a session that never committed stay while its marker is fresh
// and go with it once it counts as abandoned; a pack younger than a day
// stays even without a marker.
TEST(Maintenance, UnfinishedSessionsKeepTheirPacks) {
  Bucket b;
  b.save({{"a.txt", "a\n"}});
  {
    auto c = b.open();
    ASSERT_TRUE(c.contents->write(kCtx, randomData(21 << 20, 4), 0, kHeaderNone));  // fills and stores one pack
  }
  auto orphans = b.keys("p");
  auto markers = b.keys("s");
  ASSERT_EQ(markers.size(), 1u);
  ASSERT_GE(orphans.size(), 2u);

  struct Step {
    int hours;
    bool packsStay, markerStays;
  };
  for (Step s : {Step{1, true, true}, Step{25, true, true}, Step{95, true, true}, Step{97, false, false}}) {
    b.clock->set(FakeClock().now() + std::chrono::hours(s.hours));
    auto st = b.maintain();
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_EQ(b.has(markers[0]), s.markerStays) << s.hours << " h";
    auto now = b.keys("p");
    EXPECT_EQ(now.size() == orphans.size(), s.packsStay) << s.hours << " h";
    b.expectAllRestore();
  }

  // Without a marker, the margin of a day still protects a fresh pack.
  b.clock->advance(std::chrono::hours(1));
  {
    auto c = b.open();
    ASSERT_TRUE(c.contents->write(kCtx, randomData(21 << 20, 5), 0, kHeaderNone));
  }
  for (const auto& m : b.keys("s")) ASSERT_TRUE(b.mem->Delete(kCtx, "bkt", "vol/quarnel/" + m));
  std::size_t packs = b.keys("p").size();
  b.clock->advance(std::chrono::hours(23));
  ASSERT_TRUE(b.maintain());
  EXPECT_EQ(b.keys("p").size(), packs);
  b.clock->advance(std::chrono::hours(2));
  ASSERT_TRUE(b.maintain());
  EXPECT_LT(b.keys("p").size(), packs);
  b.expectAllRestore();
}

// Enough index blobs over a day move the write epoch on; the settled
// epochs are read from compacted sets, so a reader that lists uncompacted
// blobs only next to the write epoch finds every content, and once the
// compaction covers them the index is a few blobs whatever the saves.
TEST(Maintenance, EpochsAdvanceAndSettledOnesAreCompacted) {
  Bucket b;
  auto strictHasAll = [&] {
    auto listing = b.blobs->list(kCtx, "x").value();
    IndexMap strict, lenient;
    auto c = b.open();
    for (const std::string& id : indexSetOf(listing, true).blobIDs) {
      mergeInto(strict, decodeIndex(c.contents->decryptBlob(id, b.blobs->get(kCtx, id).value()).value()).value());
    }
    for (const IndexEntry& e : c.contents->entries()) {
      if (e.deleted) continue;
      auto it = strict.find(e.id);
      if (it == strict.end() || it->second != e) return ::testing::AssertionFailure() << e.id.text() << " missing";
    }
    return ::testing::AssertionSuccess();
  };
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 21; ++i) {
      b.save({{"n.txt", fmt::format("round {} save {}\n", round, i)}});
      b.clock->advance(std::chrono::minutes(75));
    }
    auto st = b.maintain();
    ASSERT_TRUE(st) << st.error().what();
    EXPECT_TRUE(st->epochAdvanced) << "round " << round;
    EXPECT_TRUE(b.has("xe" + std::to_string(round)));
    EXPECT_TRUE(strictHasAll());
    auto again = b.maintain();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->epochAdvanced);
  }
  EXPECT_FALSE(b.keys("xs0_").empty());
  for (int i = 0; i < 2; ++i) {
    b.clock->advance(std::chrono::hours(5));
    ASSERT_TRUE(b.maintain());
  }
  EXPECT_TRUE(strictHasAll());
  EXPECT_LE(indexSetOf(b.blobs->list(kCtx, "x").value(), false).blobIDs.size(), 3u);
  EXPECT_FALSE(b.keys("xw").empty());
  b.expectAllRestore();
}

// The schedule blob records the runs under its own key, and a repository
// that names another owner is maintained all the same.
TEST(Maintenance, ScheduleAndOwner) {
  Bucket b;
  b.save({{"a", "a"}});
  {
    auto c = b.open();
    ASSERT_TRUE(c.manifests->put({{"type", "maintenance"}}, R"({"owner":"platform@elsewhere"})"));
    ASSERT_TRUE(c.manifests->flush(kCtx));
    ASSERT_TRUE(c.contents->flush(kCtx));
  }
  TimePoint start = b.clock->now();
  ASSERT_TRUE(b.maintain());
  auto stored = b.blobs->get(kCtx, kMaintenanceBlobID);
  ASSERT_TRUE(stored);
  auto key = b.repo().keys.derive("maintenance schedule", 32);
  auto plain = openGCM(*key, *stored, "maintenance");
  ASSERT_TRUE(plain);
  auto s = decodeSchedule(*plain);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nextFullMaintenance, start + std::chrono::hours(24));
  EXPECT_EQ(s->nextQuickMaintenance, start + std::chrono::hours(1));
  ASSERT_EQ(s->runs["snapshot-gc"].size(), 1u);
  EXPECT_TRUE(s->runs["snapshot-gc"][0].success);
  EXPECT_EQ(encodeSchedule(*s), *plain);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(b.maintain());
  EXPECT_EQ((*readSchedule(kCtx, *b.blobs, b.repo()))->runs["snapshot-gc"].size(), 5u);

  auto c = b.open();
  auto owners = c.manifests->find({{"type", "maintenance"}});
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].data, R"({"owner":"platform@elsewhere"})");

  // One that names none gets this client.
  Bucket fresh;
  fresh.save({{"a", "a"}});
  ASSERT_TRUE(fresh.maintain());
  auto named = fresh.open().manifests->find({{"type", "maintenance"}});
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].data.find("\"owner\":\"snapshot@kelvo\""), std::string::npos);
}

// A store failure at any request of two runs that have work of every kind
// to do leaves a repository that restores every live snapshot, and the
// next run completes.
TEST(Maintenance, AFailureAtAnyRequestLeavesARepositoryThatCompletes) {
  Bucket b;
  std::string shared = randomData(200000, 6), w = randomData(100000, 9);
  std::string a = b.save({{"s.bin", shared}, {"u.bin", randomData(600000, 7)}});
  b.save({{"s.bin", shared}, {"t.txt", "t\n"}});
  std::string c = b.save({{"v.bin", randomData(500000, 8)}, {"w.bin", w}});
  b.save({{"w.bin", w}});
  b.remove(a);
  b.clock->advance(std::chrono::hours(25));
  ASSERT_TRUE(b.maintain());
  // Collections at 25 and 30 hours both find a's garbage: it is dropped.
  for (int i = 0; i < 2; ++i) {
    b.clock->advance(std::chrono::hours(5));
    ASSERT_TRUE(b.maintain());
  }
  b.remove(c);
  b.clock->advance(std::chrono::hours(25));
  // The first run marks the garbage of c, moves w out of its pack and
  // deletes the index blobs a compaction covers; two hours later the
  // second deletes the pack a left.
  std::map<std::string, std::pair<std::string, TimePoint>> state;
  auto listing = b.blobs->list(kCtx, "");
  ASSERT_TRUE(listing);
  for (const BlobInfo& o : *listing) {
    state["vol/quarnel/" + o.id] = {*b.mem->object("bkt", "vol/quarnel/" + o.id), o.modified};
  }
  TimePoint at = b.clock->now();
  b.mem->resetCounts();
  auto first = b.maintain();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_GT(first->contentsMarked, 0);
  EXPECT_GT(first->contentsRewritten, 0);
  EXPECT_GT(first->indexBlobsDeleted, 0);
  b.clock->advance(std::chrono::hours(2));
  auto second = b.maintain();
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_GT(second->packsDeleted, 0);
  int requests = b.mem->total();

  for (int fault = 0; fault < requests; ++fault) {
    SCOPED_TRACE(fmt::format("a failure at request {}", fault));
    Bucket f;
    f.clock->set(at);
    f.saved = b.saved;
    for (const auto& [k, v] : state) f.mem->setObject("bkt", k, v.first, v.second);
    int n = 0;
    f.mem->setFault([&n, fault](const std::string&, const std::string&) -> std::optional<Error> {
      if (n++ == fault) return newError("injected failure");
      return std::nullopt;
    });
    auto one = f.maintain();
    f.clock->advance(std::chrono::hours(2));
    auto two = f.maintain();
    EXPECT_FALSE(one && two);
    f.mem->setFault(nullptr);
    f.expectAllRestore();
    auto next = f.maintain();
    ASSERT_TRUE(next) << next.error().what();
    f.expectAllRestore();
  }
}

// ---- Through the snapshotter, with its repository, password and store. ----

// Stops every store request of one client at the chosen one until
// released, so a maintenance run can happen in the middle of a save.
class Pause {
 public:
  explicit Pause(int at) : at_(at) {}
  void step() {
    std::unique_lock lock(mu_);
    if (n_++ != at_) return;
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // True when the client stopped; false when it ended first.
  bool waitPaused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_ || done_; });
    return paused_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void done() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int at_, n_ = 0;
  bool paused_ = false, released_ = false, done_ = false;
};

class PausingStore final : public Store {
 public:
  PausingStore(std::shared_ptr<Store> s, std::shared_ptr<Pause> p) : s_(std::move(s)), p_(std::move(p)) {}
  Status Delete(const Context& ctx, const std::string& key) override { return p_->step(), s_->Delete(ctx, key); }
  Result<Body> Get(const Context& ctx, const std::string& key) override { return p_->step(), s_->Get(ctx, key); }
  Result<Body> GetRange(const Context& ctx, const std::string& key, std::int64_t offset, std::int64_t length) override {
    return p_->step(), s_->GetRange(ctx, key, offset, length);
  }
  Result<std::vector<Object>> List(const Context& ctx, const std::string& prefix) override {
    return p_->step(), s_->List(ctx, prefix);
  }
  Status Put(const Context& ctx, const std::string& key, Reader& body) override {
    return p_->step(), s_->Put(ctx, key, body);
  }
  Status PutIfAbsent(const Context& ctx, const std::string& key, Reader& body) override {
    return p_->step(), s_->PutIfAbsent(ctx, key, body);
  }

 private:
  std::shared_ptr<Store> s_;
  std::shared_ptr<Pause> p_;
};

class PausingOpener final : public Opener {
 public:
  PausingOpener(std::shared_ptr<Opener> o, std::shared_ptr<Pause> p) : o_(std::move(o)), p_(std::move(p)) {}
  Result<std::shared_ptr<Store>> Open(const Context& ctx, const Grant& grant) override {
    auto s = o_->Open(ctx, grant);
    if (!s) return s;
    return std::shared_ptr<Store>(std::make_shared<PausingStore>(*s, p_));
  }

 private:
  std::shared_ptr<Opener> o_;
  std::shared_ptr<Pause> p_;
};

// A start time read from the bucket may lie anywhere a nanosecond count
// reaches: one an hour before its end is not yet Grace old.
TEST(SnapshotterMaintain, KeepsASnapshotThatStartsNearTheEndOfTime) {
  auto mem = std::make_shared<kelvo::testing::MemoryStore>();
  auto clock = std::make_shared<FakeClock>();
  mem->setNow([clock] { return clock->now(); });
  Repo r(std::make_shared<ObjectStore>(mem), clock, testGrant());
  auto kept = r.save({{"a", "kept"}});
  ASSERT_TRUE(kept) << kept.error().what();

  auto blobs = std::make_shared<storage>("late-writer", ObjectStore(mem).Open(kCtx, testGrant()).value());
  auto repo = openRepository(kCtx, *blobs, password(testGrant()).value()).value();
  auto c = Contents::open(kCtx, *blobs, repo, *clock).value();
  auto m = Manifests::load(kCtx, *c, *clock, true).value();
  SnapshotManifest late = decodeSnapshotManifest(m->get(kept->ID)->data).value();
  late.startTime = std::numeric_limits<std::int64_t>::max() - std::chrono::nanoseconds(std::chrono::hours(1)).count();
  std::string lateID = saveSnapshot(*m, late).value();
  ASSERT_TRUE(m->flush(kCtx));
  ASSERT_TRUE(c->flush(kCtx));

  clock->advance(std::chrono::hours(3));
  Snapshotter snap(std::make_shared<ObjectStore>(mem), clock, std::chrono::hours(2), 8);
  auto res = snap.Maintain(kCtx, testGrant(), {kept->ID});
  ASSERT_TRUE(res) << res.error().what();
  auto after = Contents::open(kCtx, *blobs, repo, *clock).value();
  EXPECT_TRUE(Manifests::load(kCtx, *after, *clock, false).value()->get(lateID));
}

// Maintain deletes the snapshots not kept that started Grace or longer
// ago, and nothing on an empty prefix.
TEST(SnapshotterMaintain, ExpiresWhatGraceAndKeepAllow) {
  auto mem = std::make_shared<kelvo::testing::MemoryStore>();
  auto clock = std::make_shared<FakeClock>();
  mem->setNow([clock] { return clock->now(); });
  Snapshotter snap(std::make_shared<ObjectStore>(mem), clock, std::chrono::hours(2), 8);
  auto none = snap.Maintain(kCtx, testGrant(), {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Bytes, 0);
  EXPECT_EQ(none->DeletedObjects, 0);
  EXPECT_TRUE(mem->keys("bkt").empty());

  Repo r(std::make_shared<ObjectStore>(mem), clock, testGrant());
  auto old = r.save({{"a", "old"}});
  auto keptOld = r.save({{"a", "kept"}});
  clock->advance(std::chrono::hours(2));
  auto young = r.save({{"a", "young"}});
  clock->advance(std::chrono::hours(1));
  ASSERT_TRUE(old && keptOld && young);
  auto res = r.maintain({keptOld->ID});
  ASSERT_TRUE(res) << res.error().what();
  EXPECT_EQ(res->DeletedObjects, 1);
  std::int64_t bytes = 0;
  for (const auto& k : mem->keys("bkt")) bytes += mem->size("bkt", k);
  EXPECT_EQ(res->Bytes, bytes);
  EXPECT_EQ(r.model.count(old->ID), 0u);
  EXPECT_TRUE(snap.Restore(kCtx, testGrant(), old->ID, "/nonexistent-dir", {}).error().is(ErrSnapshotMissing()));
  r.expectAllRestore();
  EXPECT_EQ(r.model.size(), 2u);
}

std::map<std::string, std::string> quarnelBlobs(kelvo::testing::MemoryStore& mem, const std::string& bucket,
                                                const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& k : mem.keys(bucket)) {
    if (k.rfind(prefix, 0) == 0) out[k.substr(prefix.size())] = *mem.object(bucket, k);
  }
  return out;
}

// Random saves of shared and unique data, deletions and maintenance runs
// over days, some of them while a second writer is stopped in the middle of
// a save: after every run each surviving snapshot restores byte for byte
// and verifies, and the second reader finds exactly those snapshots.
TEST(SnapshotterMaintain, RandomHistoriesKeepEverySurvivingSnapshot) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto mem = std::make_shared<kelvo::testing::MemoryStore>();
    auto clock = std::make_shared<FakeClock>();
    mem->setNow([clock] { return clock->now(); });
    auto opener = std::make_shared<ObjectStore>(mem);
    Repo r(opener, clock, testGrant());
    std::vector<std::string> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(randomData(50000 + 40000 * i, seed * 100 + i));
    int unique = 0;
    auto tree = [&] {
      Files f;
      for (int i = 0; i < 3; ++i) {
        int p = pick(6);
        f[fmt::format("shared/p{}", p)] = pool[p];
      }
      f[fmt::format("own/u{}", unique)] = randomData(30000 + pick(200000), 7000 + unique);
      ++unique;
      f["note.txt"] = fmt::format("note {}\n", unique);
      return f;
    };
    auto ids = [&] {
      std::vector<std::string> out;
      for (const auto& [id, s] : r.model) out.push_back(id);
      return out;
    };
    int runs = 0, concurrent = 0, deleted = 0;
    for (int step = 0; step < 10; ++step) {
      int op = pick(10);
      if (op < 5) {
        auto all = ids();
        // One draw after the other: the order in which a call's arguments
        // are evaluated differs between compilers, and so would the history.
        std::string parent = all.empty() || pick(2) == 0 ? "" : all[pick(static_cast<int>(all.size()))];
        auto m = r.save(tree(), parent);
        ASSERT_TRUE(m) << m.error().what();
      } else if (op < 6 && !r.model.empty()) {
        auto all = ids();
        r.remove(all[pick(static_cast<int>(all.size()))]);
      } else {
        clock->advance(std::chrono::minutes(pick(30 * 60)));
        std::vector<std::string> keep;
        for (const auto& id : ids()) {
          if (pick(3) == 0) keep.push_back(id);
        }
        if (runs % 2 == 1) {
          // A second writer stopped at one of its requests while the run
          // goes on, with less than Grace passing meanwhile.
          auto pause = std::make_shared<Pause>(pick(25));
          Snapshotter second(std::make_shared<PausingOpener>(opener, pause), clock, std::chrono::hours(2), 8);
          Files files = tree();
          Result<Manifest> saved = fail(newError("not run"));
          std::jthread writer([&] {
            saved = r.save(second, files, "");
            pause->done();
          });
          if (pause->waitPaused()) {
            ++concurrent;
            clock->advance(std::chrono::minutes(pick(110)));
            auto res = r.maintain(keep);
            pause->release();
            ASSERT_TRUE(res) << res.error().what();
            deleted += res->DeletedObjects;
          }
          writer.join();
          ASSERT_TRUE(saved) << saved.error().what();
          // Contents the writer found live and reused may have been marked
          // meanwhile: the next run makes them live again (until then this
          // client still reads them, as a test above shows).
          keep.push_back(saved->ID);
          auto res = r.maintain(keep);
          ASSERT_TRUE(res) << res.error().what();
          deleted += res->DeletedObjects;
        } else {
          auto res = r.maintain(keep);
          ASSERT_TRUE(res) << res.error().what();
          deleted += res->DeletedObjects;
        }
        ++runs;
        r.expectAllRestore();
        r.expectSecondReaderAgrees(quarnelBlobs(*mem, "bkt", "vol/quarnel/"));
      }
    }
    EXPECT_GT(runs, 2);
    EXPECT_GT(concurrent, 0);
    EXPECT_GT(deleted, 0);
  }
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
