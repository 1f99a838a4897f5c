/*
 * Tests the snapshotter on the in-memory bucket without outside programs: damaged archives,
 * manifests and ids, size limits, files that change during a save, and the clean-up by Maintain.
 * Each snapshot is a pair of objects under vol/tarzst/, an archive and a .json manifest, and the
 * tests alter or look up both directly through mem. Several of them check that a failed save
 * leaves no manifest, since a restore begins by reading it.
 */
#include "internal/snapshot/tarzst/tarzst.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/base/native.h"
#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "tests/internal/snapshot/tarzst/tarzst_fixture.h"

namespace kelvo::tarzst {
namespace {

using namespace fixture;
using snapshot::ErrCorrupt;
using snapshot::ErrSnapshotMissing;

TEST_F(TarzstTest, DamagedSnapshotsAreCorrupt) {
  TempDir t;
  t.write("src/f", std::string(200000, 'q') + "tail");
  std::mt19937 rng(7);
  // Noise hardly compresses, so the archive stays around 100000 bytes long, and the flip in the
  // middle and the cut of 100 bytes hit real content.
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  t.write("src/noise", noise);
  auto m = save(t / "src", {"."}, {"", 0, "base"});
  ASSERT_TRUE(m) << m.error().what();
  const std::string key = "vol/tarzst/base.tar.zst";
  const std::string good = *mem->object("bkt", key);
  const std::string manifest = *mem->object("bkt", "vol/tarzst/base.json");
  // Each case turns the good object into a damaged one. With wrongDigest the object stays whole
  // and the manifest is altered instead.
  struct Case {
    const char* name;
    std::function<std::string(std::string)> object;
    bool wrongDigest = false;
  } cases[] = {
      {"flipped magic", [](std::string s) { s[1] ^= 0x40; return s; }},
      {"flipped middle", [](std::string s) { s[s.size() / 2] ^= 0x01; return s; }},
      {"flipped last byte", [](std::string s) { s.back() ^= 0x80; return s; }},
      {"truncated", [](std::string s) { return s.substr(0, s.size() - 100); }},
      {"cut in half", [](std::string s) { return s.substr(0, s.size() / 2); }},
      {"trailing garbage", [](std::string s) { return s + "garbage"; }},
      {"wrong digest", [](std::string s) { return s; }, true},
  };
  for (const auto& c : cases) {
    // Each round starts again from the good object and the original manifest, so damage does not
    // carry over from one case to the next.
    mem->setObject("bkt", key, c.object(good));
    snapshot::Manifest wrong = *decodeManifest(manifest);
    if (c.wrongDigest) wrong.SHA256[0] ^= 1;
    mem->setObject("bkt", "vol/tarzst/base.json", encodeManifest(wrong));
    auto v = snap->Verify(kCtx, grant, "base");
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().is(ErrCorrupt())) << c.name << ": " << v.error().what();
    // A fresh target keeps the error for a filled directory from hiding the one under test.
    TempDir out;
    auto r = snap->Restore(kCtx, grant, "base", out / "r", {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrCorrupt())) << c.name << ": " << r.error().what();
  }
  // Leading spaces are valid JSON, so it is the size of more than 1 MiB that makes this manifest
  // unacceptable.
  mem->setObject("bkt", "vol/tarzst/base.json", std::string(1 << 20, ' ') + manifest);
  auto big = snap->Verify(kCtx, grant, "base");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrCorrupt())) << big.error().what();
}

TEST_F(TarzstTest, ManifestsAndIds) {
  // Field names match in any letter case, unknown fields are skipped, and text after the closing
  // brace is ignored.
  auto m = decodeManifest(R"({"format":"tarzst","id":"x","BYTES":5,"files":1,"paths":["a"],"sha256":"AAEC",)"
                          R"("createdat":"2025-03-14T08:15:02.042Z","extra":{"k":[1,2]}} trailing)");
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->ID, "x");
  EXPECT_EQ(m->Bytes, 5);
  EXPECT_EQ(m->Paths, std::vector<std::string>{"a"});
  // The length is given because the string begins with a zero byte, which would otherwise end it
  // at once.
  EXPECT_EQ(m->SHA256, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(decodeManifest(R"({"Bytes":"five"})"));
  EXPECT_FALSE(decodeManifest("[1]"));
  // The digest reads as Go's encoding/json reads bytes: line breaks skipped,
  // refusals with Go's offsets.
  EXPECT_EQ(decodeManifest(R"({"SHA256":"AA\r\nEC"})").value().SHA256, std::string("\x00\x01\x02", 3));
  // Three characters without padding do not fill a base64 group of four, and the offset reported
  // is where that group starts.
  EXPECT_EQ(decodeManifest(R"({"SHA256":"AAE"})").error().what(), "illegal base64 data at input byte 0");
  snapshot::Manifest empty;
  empty.Format = "tarzst";
  empty.ID = "e<&>";
  empty.CreatedAt = TimePoint(std::chrono::seconds(1741939502));
  EXPECT_EQ(encodeManifest(empty), R"({"Format":"tarzst","ID":"e\u003c\u0026\u003e","Bytes":0,"Files":0,"Paths":null,)"
                                   R"("SHA256":"","CreatedAt":"2025-03-14T08:05:02Z"})");

  // An id becomes part of an object key, so separators and leading dots are refused before the
  // bucket is asked, which the total of 0 calls shows. The error is the one for a missing
  // snapshot, whereas Save reports such a name as an invalid path.
  for (const char* id : {"..", ".", ".x", "a/b", "a\\b", ""}) {
    mem->resetCounts();
    TempDir out;
    auto r = snap->Restore(kCtx, grant, id, out / "r", {});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().is(ErrSnapshotMissing())) << id;
    EXPECT_TRUE(snap->Verify(kCtx, grant, id).error().is(ErrSnapshotMissing()));
    EXPECT_TRUE(snap->Delete(kCtx, grant, id).error().is(ErrSnapshotMissing()));
    EXPECT_EQ(mem->total(), 0) << id;
  }
  auto missing = snap->Restore(kCtx, grant, "nope", ::testing::TempDir() + "never", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrSnapshotMissing()));
  EXPECT_EQ(missing.error().what(), "read snapshot manifest nope: tarzst/nope.json: snapshot not found");
  // Deleting a well-formed id that does not exist succeeds, unlike restoring it.
  EXPECT_TRUE(snap->Delete(kCtx, grant, "nope"));
}

TEST_F(TarzstTest, SaveLimitsAndNames) {
  TempDir t;
  t.write("src/a", "12345");
  t.write("src/b", "678");
  // The files have 5 + 3 = 8 bytes, so a limit of 8 is just met and one of 7 is passed.
  EXPECT_TRUE(save(t / "src", {"a", "b"}, {"", 8, "fits"}));
  auto big = save(t / "src", {"a", "b"}, {"", 7, "over"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(snapshot::ErrTooLarge()));
  EXPECT_EQ(big.error().what(), "snapshot larger than its limit: 8 bytes selected, limit 7");
  for (const char* name : {".hidden", "a/b", "a\\b"}) {
    auto bad = save(t / "src", {"a"}, {"", 0, name});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is(snapshot::ErrInvalidPath())) << name;
  }
  // Selecting nothing still makes a full snapshot, which can be verified, restored to an empty
  // directory and deleted.
  auto none = save(t / "src", {}, {"", 0, "empty"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Bytes, 0);
  EXPECT_EQ(none->Files, 0);
  ASSERT_TRUE(snap->Verify(kCtx, grant, "empty"));
  ASSERT_TRUE(snap->Restore(kCtx, grant, "empty", t / "out", {}));
  EXPECT_TRUE(std::filesystem::is_empty(t / "out"));
  ASSERT_TRUE(snap->Delete(kCtx, grant, "empty"));
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/empty.json"));
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/empty.tar.zst"));

  // A failing upload fails the save and stores no manifest.
  mem->setFault([](const std::string& op, const std::string& key) -> std::optional<Error> {
    // Just the archive's upload fails. A put of the manifest would go through, so its absence
    // below shows that the save stopped before it.
    if (op == "Put" && key.ends_with(".tar.zst")) return newError("store down");
    return std::nullopt;
  });
  auto down = save(t / "src", {"a"}, {"", 0, "down"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().what(), "upload snapshot down: store down");
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/down.json"));
}

// The file bytes are counted by our code: a file that shrinks after it was
// selected fails the save; one that grows is stored at its selected size.
TEST_F(TarzstTest, FilesThatChangeSizeWhileSaved) {
  TempDir t;
  std::mt19937 rng(3);
  // The hook cuts this file from 24 MiB to 1 MiB when the upload starts. The test relies on the
  // save not having read the whole file by then, and the size leaves wide room for that.
  std::string data(24 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  t.write("src/big", data);
  t.write("src/grows", "1234");
  std::string change;
  auto hooked = std::make_shared<HookedOpener>(opener, [&](const std::string& key) {
    if (!key.ends_with(".tar.zst")) return;
    if (change == "shrink") std::filesystem::resize_file(nativePath(t / "src/big"), 1 << 20);
    if (change == "grow") {
      // The temporary stream is closed at the end of the statement, so the added bytes are on disk
      // before the upload goes on.
      std::ofstream(nativePath(t / "src/grows"), std::ios::app) << "5678";
    }
  });
  Snapshotter s(hooked, clock, std::chrono::hours(2));
  change = "grow";
  auto grown = s.Save(kCtx, grant, t / "src", {"grows"}, {"", 0, "grown"});
  ASSERT_TRUE(grown) << grown.error().what();
  ASSERT_TRUE(s.Restore(kCtx, grant, "grown", t / "out", {}));
  // The file had 4 bytes when it was selected and 8 when it was uploaded, and the first 4 are what
  // comes back.
  EXPECT_EQ(t.read("out/grows"), "1234");
  change = "shrink";
  auto shrunk = s.Save(kCtx, grant, t / "src", {"big"}, {"", 0, "shrunk"});
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().what(), "upload snapshot shrunk: read big: unexpected EOF");
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/shrunk.json"));
}

TEST_F(TarzstTest, MaintainKeepsYoungAndKeptObjects) {
  TimePoint now = clock->now();
  // Ages are measured against the fixture's two hours: 121 minutes is too old, exactly 120 is not.
  // The two keep objects are far older but belong to the id passed to Maintain. The orphan is an
  // archive without a manifest and goes by age like the rest.
  struct Obj {
    const char* key;
    std::chrono::minutes age;
    std::size_t size;
    bool kept;
  } objs[] = {
      {"tarzst/old.tar.zst", std::chrono::minutes(180), 10, false},
      {"tarzst/old.json", std::chrono::minutes(180), 1, false},
      {"tarzst/keep.tar.zst", std::chrono::minutes(600), 20, true},
      {"tarzst/keep.json", std::chrono::minutes(600), 2, true},
      {"tarzst/young.tar.zst", std::chrono::minutes(60), 30, true},
      {"tarzst/edge.json", std::chrono::minutes(120), 3, true},
      {"tarzst/orphan.tar.zst", std::chrono::minutes(121), 40, false},
  };
  for (const auto& o : objs) mem->setObject("bkt", std::string("vol/") + o.key, std::string(o.size, 'x'), now - o.age);
  // This object is old enough to go but lies outside tarzst/, so Maintain neither deletes it nor
  // counts its bytes.
  mem->setObject("bkt", "vol/quarnel/p1", "not ours", now - std::chrono::hours(100));
  auto r = snap->Maintain(kCtx, grant, {"keep"});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->DeletedObjects, 3);
  // Bytes is what remains, 55 here; the 10 + 1 + 40 bytes of the three deleted objects are not in
  // it.
  EXPECT_EQ(r->Bytes, 20 + 2 + 30 + 3);
  for (const auto& o : objs) EXPECT_EQ(mem->object("bkt", std::string("vol/") + o.key).has_value(), o.kept) << o.key;
  EXPECT_TRUE(mem->object("bkt", "vol/quarnel/p1"));
}

}  // namespace
}  // namespace kelvo::tarzst
