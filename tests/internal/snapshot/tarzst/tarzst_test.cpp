#include "internal/snapshot/tarzst/tarzst.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::tarzst {
namespace {

using kelvo::testing::TempDir;
using testsupport::expectSameTree;
using snapshot::ErrCorrupt;
using snapshot::ErrSnapshotMissing;

const Context kCtx = Context::background();

int sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

// Hands the store to a hook before each Put goes on.
class HookedOpener final : public snapshot::Opener {
 public:
  HookedOpener(std::shared_ptr<snapshot::Opener> inner, std::function<void(const std::string&)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<std::shared_ptr<snapshot::Store>> Open(const Context& ctx, const snapshot::Grant& g) override {
    auto s = inner_->Open(ctx, g);
    if (!s) return s;
    return std::shared_ptr<snapshot::Store>(std::make_shared<Hooked>(*s, hook_));
  }

 private:
  struct Hooked final : snapshot::Store {
    Hooked(std::shared_ptr<snapshot::Store> s, std::function<void(const std::string&)> h)
        : s(std::move(s)), hook(std::move(h)) {}
    Status Delete(const Context& c, const std::string& k) override { return s->Delete(c, k); }
    Result<snapshot::Body> Get(const Context& c, const std::string& k) override { return s->Get(c, k); }
    Result<snapshot::Body> GetRange(const Context& c, const std::string& k, std::int64_t o, std::int64_t l) override {
      return s->GetRange(c, k, o, l);
    }
    Result<std::vector<snapshot::Object>> List(const Context& c, const std::string& p) override { return s->List(c, p); }
    Status Put(const Context& c, const std::string& k, Reader& r) override {
      hook(k);
      return s->Put(c, k, r);
    }
    Status PutIfAbsent(const Context& c, const std::string& k, Reader& r) override { return s->PutIfAbsent(c, k, r); }
    std::shared_ptr<snapshot::Store> s;
    std::function<void(const std::string&)> hook;
  };
  std::shared_ptr<snapshot::Opener> inner_;
  std::function<void(const std::string&)> hook_;
};

class TarzstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = std::make_shared<testing::MemoryStore>();
    clock = std::make_shared<FakeClock>(TimePoint(std::chrono::seconds(1741939502) + std::chrono::milliseconds(42)));
    mem->setNow([this] { return clock->now(); });
    opener = std::make_shared<snapshot::ObjectStore>(mem);
    snap = std::make_unique<Snapshotter>(opener, clock, std::chrono::hours(2));
    grant.Bucket = "bkt";
    grant.Prefix = "vol/";
  }

  // A tree with modes, times, links, an empty file, a long and a non-ASCII
  // name.
  void makeTree(const TempDir& t) {
    t.write("src/a.txt", "alpha\n");
    t.write("src/sub/deep/b.bin", std::string(300000, '\x07'));
    t.write("src/empty", "");
    t.write("src/" + std::string(120, 'n') + "/long-name-beyond-ustar-" + std::string(60, 'x'), "long");
    t.write("src/ünï cødé.txt", "utf8");
    ::chmod((t / "src/a.txt").c_str(), 0640);
    ::chmod((t / "src/sub/deep/b.bin").c_str(), 0755);
    ::symlink("sub/deep/b.bin", (t / "src/link").c_str());
    ::mkdir((t / "src/locked").c_str(), 0500);
    timespec ts[2] = {{1600000000, 700000000}, {1600000000, 700000000}};  // rounds up
    ::utimensat(AT_FDCWD, (t / "src/a.txt").c_str(), ts, 0);
  }

  Result<snapshot::Manifest> save(const std::string& dir, std::vector<std::string> paths, snapshot::SaveOptions o = {}) {
    return snap->Save(kCtx, grant, dir, paths, o);
  }

  std::shared_ptr<testing::MemoryStore> mem;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<snapshot::Opener> opener;
  std::unique_ptr<Snapshotter> snap;
  snapshot::Grant grant;
};

// The archive keeps times to the second, and a restore opens each directory
// to its owner.
const testsupport::SameTree kRestored{.fileTimes = testsupport::SameTree::Times::Seconds, .directoryModes = true};

TEST_F(TarzstTest, SaveAndRestoreRoundTrip) {
  TempDir t;
  makeTree(t);
  auto m = save(t / "src", {"."});
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->ID, "20250314T080502.042000000Z");
  EXPECT_EQ(m->Format, "tarzst");
  EXPECT_EQ(m->Files, 5);
  EXPECT_EQ(m->Bytes, 6 + 300000 + 0 + 4 + 4);
  EXPECT_EQ(m->Paths, std::vector<std::string>{"."});
  auto object = mem->object("bkt", "vol/tarzst/" + m->ID + ".tar.zst");
  ASSERT_TRUE(object);
  EXPECT_EQ(m->SHA256, digest::sha256(*object));
  EXPECT_EQ(*mem->object("bkt", "vol/tarzst/" + m->ID + ".json"),
            "{\"Format\":\"tarzst\",\"ID\":\"20250314T080502.042000000Z\",\"Bytes\":300014,\"Files\":5,"
            "\"Paths\":[\".\"],\"SHA256\":\"" + codec::base64(m->SHA256) +
                "\",\"CreatedAt\":\"2025-03-14T08:05:02.042Z\"}");

  ASSERT_TRUE(snap->Verify(kCtx, grant, m->ID));
  auto st = snap->Restore(kCtx, grant, m->ID, t / "out", {});
  ASSERT_TRUE(st) << st.error().what();
  expectSameTree(t / "src", t / "out", kRestored);
  // A second restore into the filled directory needs Overwrite.
  auto again = snap->Restore(kCtx, grant, m->ID, t / "out", {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(snapshot::ErrRestoreDirNotEmpty()));
  EXPECT_TRUE(snap->Restore(kCtx, grant, m->ID, t / "out", {true}));
}

TEST_F(TarzstTest, ReadByGNUTarZstdAndBsdtar) {
  if (!have("zstd") || !have("tar")) KELVO_PEER_MISSING("zstd or GNU tar is not installed");
  TempDir t;
  makeTree(t);
  auto m = save(t / "src", {"a.txt", "sub", "link", "ünï cødé.txt", std::string(120, 'n')});
  ASSERT_TRUE(m) << m.error().what();
  t.write("snap.tar.zst", *mem->object("bkt", "vol/tarzst/" + m->ID + ".tar.zst"));
  std::string listing = run("zstd -dc " + (t / "snap.tar.zst") + " | tar -tf -");
  EXPECT_EQ(listing, "a.txt\nsub/\nsub/deep/\nsub/deep/b.bin\nlink\nünï cødé.txt\n" + std::string(120, 'n') + "/\n" +
                         std::string(120, 'n') + "/long-name-beyond-ustar-" + std::string(60, 'x') + "\n");
  EXPECT_NE(run("zstd -dc " + (t / "snap.tar.zst") + " | tar -tvf -").find("link -> sub/deep/b.bin"), std::string::npos);
  ::mkdir((t / "gnu").c_str(), 0755);
  ASSERT_EQ(sh("zstd -dc " + (t / "snap.tar.zst") + " | tar -xf - -C " + (t / "gnu")), 0);
  EXPECT_EQ(t.read("gnu/sub/deep/b.bin"), std::string(300000, '\x07'));
  EXPECT_EQ(t.read("gnu/ünï cødé.txt"), "utf8");
  if (have("bsdtar")) {
    std::string bsd = run("bsdtar -tf " + (t / "snap.tar.zst"));
    EXPECT_EQ(bsd, listing);
  }
}

TEST_F(TarzstTest, RestoresWhatGNUTarAndZstdWrote) {
  if (!have("zstd") || !have("tar")) KELVO_PEER_MISSING("zstd or GNU tar is not installed");
  TempDir t;
  makeTree(t);
  ASSERT_EQ(sh("tar -C " + (t / "src") + " -cf - a.txt sub link empty 'ünï cødé.txt' | zstd -q > " +
               (t / "gnu.tar.zst")),
            0);
  std::string object = t.read("gnu.tar.zst");
  snapshot::Manifest m;
  m.Format = "tarzst";
  m.ID = "gnu";
  m.SHA256 = digest::sha256(object);
  mem->setObject("bkt", "vol/tarzst/gnu.tar.zst", object);
  mem->setObject("bkt", "vol/tarzst/gnu.json", encodeManifest(m));
  ASSERT_TRUE(snap->Verify(kCtx, grant, "gnu"));
  auto st = snap->Restore(kCtx, grant, "gnu", t / "out", {});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(t.read("out/a.txt"), "alpha\n");
  EXPECT_EQ(t.read("out/sub/deep/b.bin"), std::string(300000, '\x07'));
  EXPECT_EQ(std::filesystem::read_symlink(t / "out/link"), "sub/deep/b.bin");
  EXPECT_EQ(t.read("out/ünï cødé.txt"), "utf8");
}

TEST_F(TarzstTest, DamagedSnapshotsAreCorrupt) {
  TempDir t;
  t.write("src/f", std::string(200000, 'q') + "tail");
  std::mt19937 rng(7);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  t.write("src/noise", noise);
  auto m = save(t / "src", {"."}, {"", 0, "base"});
  ASSERT_TRUE(m) << m.error().what();
  const std::string key = "vol/tarzst/base.tar.zst";
  const std::string good = *mem->object("bkt", key);
  const std::string manifest = *mem->object("bkt", "vol/tarzst/base.json");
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
    mem->setObject("bkt", key, c.object(good));
    snapshot::Manifest wrong = *decodeManifest(manifest);
    if (c.wrongDigest) wrong.SHA256[0] ^= 1;
    mem->setObject("bkt", "vol/tarzst/base.json", encodeManifest(wrong));
    auto v = snap->Verify(kCtx, grant, "base");
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().is(ErrCorrupt())) << c.name << ": " << v.error().what();
    TempDir out;
    auto r = snap->Restore(kCtx, grant, "base", out / "r", {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrCorrupt())) << c.name << ": " << r.error().what();
  }
  mem->setObject("bkt", "vol/tarzst/base.json", std::string(1 << 20, ' ') + manifest);
  auto big = snap->Verify(kCtx, grant, "base");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrCorrupt())) << big.error().what();
}

// Entries a snapshot must never write: escapes, ".." elements, backslashes,
// second entries of one name. Hard links and pipes are skipped.
TEST_F(TarzstTest, HostileEntriesAreRefused) {
  TempDir t;
  std::string script = t / "make.py";
  t.write("make.py", R"(import io, sys, tarfile
def add(tf, name, data=b"x", kind=tarfile.REGTYPE, link=""):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.linkname = link
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    tf.addfile(ti, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
for i, case in enumerate(sys.argv[2:]):
  with tarfile.open("%s/h%d.tar" % (sys.argv[1], i), "w", format=tarfile.PAX_FORMAT) as tf:
    add(tf, "ok")
    if case == "skips":
        add(tf, "hard", kind=tarfile.LNKTYPE, link="ok")
        add(tf, "pipe", kind=tarfile.FIFOTYPE)
        add(tf, "dir/", kind=tarfile.DIRTYPE)
    elif case == "through-link":
        add(tf, "l", kind=tarfile.SYMTYPE, link=sys.argv[1] + "/outside")
        add(tf, "l/x")
    elif case == "dup":
        add(tf, "ok", b"second")
    else:
        add(tf, case)
)");
  struct Case {
    std::string entry;
    std::string want;  // "" when the restore succeeds
  } cases[] = {
      {"../x", "snapshot content does not match its manifest: entry \"../x\""},
      {"/etc/x", "snapshot content does not match its manifest: entry \"/etc/x\""},
      {"a/../../x", "snapshot content does not match its manifest: entry \"a/../../x\""},
      {"a/../b", "snapshot content does not match its manifest: entry \"a/../b\""},
      {"a\\b", "snapshot content does not match its manifest: entry \"a\\\\b\""},
      {"dup", "snapshot content does not match its manifest: duplicate entry \"ok\""},
      {"through-link", "mkdir l: too many levels of symbolic links"},
      {"skips", ""},
  };
  ::mkdir((t / "outside").c_str(), 0755);
  std::string args;
  for (const auto& c : cases) args += " '" + c.entry + "'";
  ASSERT_EQ(sh("python3 " + script + " " + t.path + args + " && zstd -q -f " + t.path + "/h*.tar"), 0);
  int n = 0;
  for (const auto& c : cases) {
    std::string object = t.read("h" + std::to_string(n++) + ".tar.zst");
    snapshot::Manifest m;
    m.ID = "h";
    m.SHA256 = digest::sha256(object);
    mem->setObject("bkt", "vol/tarzst/h.tar.zst", object);
    mem->setObject("bkt", "vol/tarzst/h.json", encodeManifest(m));
    TempDir out;
    auto r = snap->Restore(kCtx, grant, "h", out / "r/inner", {});
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().what();
      EXPECT_TRUE(out.exists("r/inner/ok"));
      EXPECT_TRUE(out.exists("r/inner/dir"));
      EXPECT_FALSE(out.exists("r/inner/hard"));
      EXPECT_FALSE(out.exists("r/inner/pipe"));
      continue;
    }
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().is(ErrCorrupt()), c.want.rfind("snapshot content", 0) == 0) << c.entry;
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_FALSE(out.exists("r/x"));
    EXPECT_FALSE(out.exists("r/inner/b"));
    EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
  }
}

TEST_F(TarzstTest, ManifestsAndIds) {
  auto m = decodeManifest(R"({"format":"tarzst","id":"x","BYTES":5,"files":1,"paths":["a"],"sha256":"AAEC",)"
                          R"("createdat":"2025-03-14T08:15:02.042Z","extra":{"k":[1,2]}} trailing)");
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->ID, "x");
  EXPECT_EQ(m->Bytes, 5);
  EXPECT_EQ(m->Paths, std::vector<std::string>{"a"});
  EXPECT_EQ(m->SHA256, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(decodeManifest(R"({"Bytes":"five"})"));
  EXPECT_FALSE(decodeManifest("[1]"));
  // The digest reads as Go's encoding/json reads bytes: line breaks skipped,
  // refusals with Go's offsets.
  EXPECT_EQ(decodeManifest(R"({"SHA256":"AA\r\nEC"})").value().SHA256, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(decodeManifest(R"({"SHA256":"AAE"})").error().what(), "illegal base64 data at input byte 0");
  snapshot::Manifest empty;
  empty.Format = "tarzst";
  empty.ID = "e<&>";
  empty.CreatedAt = TimePoint(std::chrono::seconds(1741939502));
  EXPECT_EQ(encodeManifest(empty), R"({"Format":"tarzst","ID":"e\u003c\u0026\u003e","Bytes":0,"Files":0,"Paths":null,)"
                                   R"("SHA256":"","CreatedAt":"2025-03-14T08:05:02Z"})");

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
  EXPECT_TRUE(snap->Delete(kCtx, grant, "nope"));
}

TEST_F(TarzstTest, SaveLimitsAndNames) {
  TempDir t;
  t.write("src/a", "12345");
  t.write("src/b", "678");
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
  std::string data(24 << 20, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  t.write("src/big", data);
  t.write("src/grows", "1234");
  std::string change;
  auto hooked = std::make_shared<HookedOpener>(opener, [&](const std::string& key) {
    if (!key.ends_with(".tar.zst")) return;
    if (change == "shrink") ::truncate((t / "src/big").c_str(), 1 << 20);
    if (change == "grow") {
      std::ofstream(t / "src/grows", std::ios::app) << "5678";
    }
  });
  Snapshotter s(hooked, clock, std::chrono::hours(2));
  change = "grow";
  auto grown = s.Save(kCtx, grant, t / "src", {"grows"}, {"", 0, "grown"});
  ASSERT_TRUE(grown) << grown.error().what();
  ASSERT_TRUE(s.Restore(kCtx, grant, "grown", t / "out", {}));
  EXPECT_EQ(t.read("out/grows"), "1234");
  change = "shrink";
  auto shrunk = s.Save(kCtx, grant, t / "src", {"big"}, {"", 0, "shrunk"});
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().what(), "upload snapshot shrunk: read big: unexpected EOF");
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/shrunk.json"));
}

// More small files than the save reads ahead of its stream, around one
// large file: the stream holds every entry in selection order, and a small
// file that vanishes or shrinks once the save is under way fails it as one
// read in the stream's order would.
TEST_F(TarzstTest, ManySmallFilesAroundALargeOne) {
  TempDir t;
  std::mt19937 rng(5);
  std::string big(12 << 20, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  t.write("src/a-big", big);
  for (int i = 0; i < 5000; ++i) t.write("src/d/f" + std::to_string(10000 + i), std::string(1 + i % 700, 'a' + i % 26));
  t.write("src/z-last", "last file");
  std::string change;
  auto hooked = std::make_shared<HookedOpener>(opener, [&](const std::string& key) {
    if (!key.ends_with(".tar.zst")) return;
    if (change == "vanish") ::unlink((t / "src/z-last").c_str());
    if (change == "shrink") ::truncate((t / "src/z-last").c_str(), 4);
  });
  Snapshotter s(hooked, clock, std::chrono::hours(2));
  auto m = s.Save(kCtx, grant, t / "src", {"."}, {"", 0, "many"});
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->Files, 5002);
  ASSERT_TRUE(s.Restore(kCtx, grant, "many", t / "out", {}));
  expectSameTree(t / "src", t / "out", kRestored);
  if (have("zstd") && have("tar")) {
    t.write("many.tar.zst", *mem->object("bkt", "vol/tarzst/many.tar.zst"));
    std::string expected = "a-big\nd/\n";
    for (int i = 0; i < 5000; ++i) expected += "d/f" + std::to_string(10000 + i) + "\n";
    EXPECT_EQ(run("zstd -dc " + (t / "many.tar.zst") + " | tar -tf -"), expected + "z-last\n");
  }

  change = "shrink";
  auto shrunk = s.Save(kCtx, grant, t / "src", {"."}, {"", 0, "shrunk"});
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().what(), "upload snapshot shrunk: read z-last: unexpected EOF");
  change = "vanish";
  auto gone = s.Save(kCtx, grant, t / "src", {"."}, {"", 0, "gone"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(rootdir::isNotExist(gone.error())) << gone.error().what();
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/gone.json"));
}

TEST_F(TarzstTest, MaintainKeepsYoungAndKeptObjects) {
  TimePoint now = clock->now();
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
  mem->setObject("bkt", "vol/quarnel/p1", "not ours", now - std::chrono::hours(100));
  auto r = snap->Maintain(kCtx, grant, {"keep"});
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->DeletedObjects, 3);
  EXPECT_EQ(r->Bytes, 20 + 2 + 30 + 3);
  for (const auto& o : objs) EXPECT_EQ(mem->object("bkt", std::string("vol/") + o.key).has_value(), o.kept) << o.key;
  EXPECT_TRUE(mem->object("bkt", "vol/quarnel/p1"));
}

}  // namespace
}  // namespace kelvo::tarzst
