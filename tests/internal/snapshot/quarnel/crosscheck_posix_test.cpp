// The repository format checked against a second, independent reader and
// writer (Python programs written from the format's description): what one
// writer stores, every reader of the buckets must find.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "internal/snapshot/quarnel/storage.h"
#include "tests/internal/platform/objstore/memstore/memstore.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::snapshot::quarnel {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;
using testsupport::expectSameTree;

// What the second reader prints for every entry of the tree at dir, in the
// same JSON form: {"mode","path","sha256","size","type"} or {...,"target"}.
std::set<std::string> expectedRows(const std::string& dir, const std::string& snapshot) {
  // A set keeps the rows sorted, which set_difference needs later, and makes the order of the
  // directory walk irrelevant. The walk yields what lies below dir and not dir itself, so the root
  // of the tree gets no row.
  std::set<std::string> rows;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir);  // without following links
    // lstat describes the link itself. With stat, a link would show the mode and type of its
    // target and would never reach the first branch below.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A regular
    // file with st_mode 0100640 leaves 0640, which {:o} prints as 640, and the literal 0 in front
    // makes the row say 0640.
    std::string mode = fmt::format("0{:o}", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      // Rows are compared as whole strings, so key order and spacing must equal the reader's
      // output exactly. Doubled braces are fmt's way to print one brace. Path and target go in
      // without JSON escaping, so the trees built here must use names that need none.
      rows.insert(fmt::format(R"({{"mode": "{}", "path": "{}", "snapshot": "{}", "target": "{}", "type": "s"}})", mode,
                              rel, snapshot, fs::read_symlink(it->path()).string()));
    } else if (S_ISDIR(st.st_mode)) {
      rows.insert(fmt::format(R"({{"mode": "{}", "path": "{}", "snapshot": "{}", "type": "d"}})", mode, rel, snapshot));
    } else {
      // Size and hash both come from the bytes read here, so the two fields of a row describe the
      // same contents.
      std::string data = testsupport::slurp(it->path());
      rows.insert(fmt::format(R"({{"mode": "{}", "path": "{}", "sha256": "{}", "size": {}, "snapshot": "{}", "type": "f"}})",
                              mode, rel, codec::hex(digest::sha256(data)), data.size(), snapshot));
    }
  }
  return rows;
}

using testsupport::randomData;

// Three snapshots go into one in-memory store. The raw objects are then copied out to files, the
// Python reader lists what it finds in them, and its lines are compared with rows computed from
// the trees on disk, in both directions.
TEST(CrossCheck, ASecondReaderFindsEverySavedTree) {
  // Without the variable the script path is relative, so the test must then run from the top of
  // the source tree.
  std::string source = std::getenv("KELVO_SOURCE_DIR") ? std::getenv("KELVO_SOURCE_DIR") : ".";
  std::string reader = source + "/tests/internal/snapshot/quarnel/quarnel_reader.py";
  if (testsupport::runShell("python3 -c 'import cryptography' 2>/dev/null && command -v zstd >/dev/null").status != 0) {
    KELVO_PEER_MISSING("needs python3 with the cryptography module and the zstd program");
  }
  // The test keeps its own handle on the store, because the raw objects are read back from it
  // below, past the Snapshotter.
  auto mem = std::make_shared<kelvo::testing::MemoryStore>();
  Snapshotter snap(std::make_shared<ObjectStore>(mem), std::make_shared<FakeClock>(), std::chrono::hours(2), 8);
  Grant grant;
  grant.Bucket = "bkt";
  grant.Prefix = "vol/";
  grant.RepositoryKey = std::string(32, 'r');

  TempDir t;
  // The files differ in kind on purpose: short text, a run of zero bytes, an empty file and large
  // random data, so that more than one way of storing contents is exercised.
  t.write("src/a.txt", "alpha\n");
  t.write("src/zeros.bin", std::string(1000, '\0'));
  t.write("src/empty", "");
  t.write("src/big.bin", randomData(9 << 20, 11));  // several chunks: an indirect object
  // Chunks of a megabyte and more, compressed and stored as they are.
  std::string text;
  while (text.size() < (3u << 20)) text += fmt::format("{},2026-01-01,w{},w{}\n", text.size(), text.size() % 97, text.size() % 89);
  t.write("src/text.csv", text);
  std::string quiet = randomData(3 << 20, 12);
  // Zeroes the middle of three megabytes, bytes 1048576 to 2097151, so one file holds a
  // compressible stretch between two random ones.
  std::fill(quiet.begin() + (1 << 20), quiet.begin() + (2 << 20), '\0');
  t.write("src/quiet-middle.bin", quiet);
  t.write("src/sub/deep/b.txt", "b\n");
  for (int i = 0; i < 30; ++i) t.write(fmt::format("src/many/f{:02}", i), fmt::format("file {}\n", i));
  ::mkdir((t / "src/void").c_str(), 0750);
  ::chmod((t / "src/a.txt").c_str(), 0640);
  ::chmod((t / "src/sub/deep/b.txt").c_str(), 0755);
  ::symlink("sub/deep/b.txt", (t / "src/link").c_str());

  auto first = snap.Save(Context::background(), grant, t / "src", {"."}, {});
  ASSERT_TRUE(first) << first.error().what();
  // The rows must be taken now: expectedRows reads the files as they are on disk, and a.txt is
  // overwritten just below.
  std::set<std::string> want = expectedRows(t / "src", first->ID);
  // A second save with one file changed and one added: new listings, the
  // unchanged contents shared.
  t.write("src/a.txt", "alpha, changed\n");
  t.write("src/sub/new.txt", "new\n");
  auto second = snap.Save(Context::background(), grant, t / "src", {"."}, {});
  ASSERT_TRUE(second) << second.error().what();
  std::set<std::string> more = expectedRows(t / "src", second->ID);
  // Rows carry the snapshot ID, so a file that did not change is wanted once for the first
  // snapshot and again for the second.
  want.insert(more.begin(), more.end());
  // A third saved from a checkout in part: new listings for the directories
  // on the way to what changed, the others' entries as they were stored.
  auto co = snap.CheckOut(Context::background(), grant, second->ID, t / "part");
  // The result can fail, or succeed and hold no checkout; the message tells the two apart.
  ASSERT_TRUE(co && *co) << (co ? "no checkout" : co.error().what());
  ASSERT_TRUE((*co)->reveal("sub/deep"));
  // One pair of times serves both copies of c.txt, here and later under src, so the two trees can
  // agree on it to the nanosecond.
  timespec when[2] = {{1600000000, 5}, {1600000000, 5}};
  t.write("part/sub/deep/c.txt", "c\n");
  ::utimensat(AT_FDCWD, (t / "part/sub/deep/c.txt").c_str(), when, 0);
  ASSERT_TRUE((*co)->reveal("many"));
  (*co)->replace("many/f03");
  ASSERT_EQ(::unlink((t / "part/many/f03").c_str()), 0);
  auto third = (*co)->save(Context::background(), {});
  ASSERT_TRUE(third) << third.error().what();
  // The checkout has had just two directories revealed, so the third snapshot is restored in full
  // elsewhere to get a tree that can be walked and compared.
  ASSERT_TRUE(snap.Restore(Context::background(), grant, third->ID, t / "third", {}));
  // The same two edits are now made to src, c.txt added and f03 removed, which makes it the
  // independent model of the third snapshot.
  t.write("src/sub/deep/c.txt", "c\n");
  ::utimensat(AT_FDCWD, (t / "src/sub/deep/c.txt").c_str(), when, 0);
  ASSERT_EQ(::unlink((t / "src/many/f03").c_str()), 0);
  expectSameTree(t / "src", t / "third");
  // The restored tree may stand for the third snapshot because it has just been compared with src.
  more = expectedRows(t / "third", third->ID);
  want.insert(more.begin(), more.end());

  TempDir blobs;
  const std::string prefix = "vol/quarnel/";
  for (const auto& key : mem->keys("bkt")) {
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise. A key
    // outside the repository's prefix would make the substr below cut the wrong bytes.
    ASSERT_EQ(key.rfind(prefix, 0), 0u) << key;
    // The key vol/quarnel/abc becomes the file abc, the layout the reader is pointed at.
    blobs.write(key.substr(prefix.size()), *mem->object("bkt", key));
  }
  auto pw = password(grant);
  ASSERT_TRUE(pw);
  // The password passes through a shell and so is quoted. Error output is merged in so that a
  // failure shows it, which also means that a warning from a successful run would count as an
  // extra row.
  auto out = testsupport::runShell("python3 " + reader + " " + blobs.path + " " + testsupport::shellQuote(*pw) + " 2>&1");
  ASSERT_EQ(out.status, 0) << out.out;
  std::set<std::string> got;
  std::string_view rest = out.out;
  // Splits the output into lines. For "a\nb\n" it yields a and b, and the final newline leaves
  // rest empty, so no blank row is added; a last line without a newline is taken whole.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    got.insert(std::string(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::set<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
  // ADD_FAILURE does not stop the test, so one run reports the full difference.
  for (const auto& m : missing) ADD_FAILURE() << "not found by the second reader: " << m;
  for (const auto& e : extra) ADD_FAILURE() << "found by the second reader only: " << e;
}


// The opposite direction: the Python writer stores a tree from disk, its files become objects in
// the memory store, and Verify and Restore must cope with a repository that this program did not
// create.
TEST(CrossCheck, RestoresWhatASecondWriterStored) {
  std::string source = std::getenv("KELVO_SOURCE_DIR") ? std::getenv("KELVO_SOURCE_DIR") : ".";
  std::string writer = source + "/tests/internal/snapshot/quarnel/quarnel_writer.py";
  if (testsupport::runShell("python3 -c 'import cryptography' 2>/dev/null && command -v zstd >/dev/null").status != 0) {
    KELVO_PEER_MISSING("needs python3 with the cryptography module and the zstd program");
  }
  Grant grant;
  grant.Bucket = "bkt";
  grant.Prefix = "vol/";
  grant.RepositoryKey = std::string(32, 'w');
  // The writer gets the password that belongs to this grant, and the same grant is handed to
  // Verify and Restore, so both sides work from one key.
  auto pw = password(grant);
  ASSERT_TRUE(pw);

  TempDir t;
  t.write("src/a.txt", "alpha\n", 0640);
  t.write("src/compressible.txt", std::string(100000, 'z'));
  t.write("src/empty", "");
  t.write("src/big.bin", randomData(7 << 20, 5));  // a list of chunks
  t.write("src/sub/deep/b.txt", "b\n", 0755);
  ::mkdir((t / "src/void").c_str(), 0750);
  ::symlink("sub/deep/b.txt", (t / "src/link").c_str());
  // The nanoseconds use all nine digits, so a time cut to microseconds would lose the last 789.
  timespec ts[2] = {{1600000000, 123456789}, {1600000000, 123456789}};
  ::utimensat(AT_FDCWD, (t / "src/a.txt").c_str(), ts, 0);

  TempDir blobs;
  auto out = testsupport::runShell("python3 " + writer + " " + blobs.path + " " + testsupport::shellQuote(*pw) + " " + (t / "src") + " 2>&1");
  ASSERT_EQ(out.status, 0) << out.out;
  // The writer's first line is the snapshot ID. The length check catches a warning or other text
  // that landed there instead.
  std::string id = out.out.substr(0, out.out.find('\n'));
  ASSERT_EQ(id.size(), 32u) << out.out;

  auto mem = std::make_shared<kelvo::testing::MemoryStore>();
  // The iterator does not descend, so the writer must leave its blobs flat in the directory; the
  // file name with the prefix in front becomes the object key.
  for (const auto& e : fs::directory_iterator(blobs.path)) {
    mem->setObject("bkt", "vol/quarnel/" + e.path().filename().string(), testsupport::slurp(e.path()));
  }
  Snapshotter snap(std::make_shared<ObjectStore>(mem), std::make_shared<FakeClock>(), std::chrono::hours(2), 8);
  ASSERT_TRUE(snap.Verify(Context::background(), grant, id));
  auto restored = snap.Restore(Context::background(), grant, id, t / "out", {});
  ASSERT_TRUE(restored) << restored.error().what();
  expectSameTree(t / "src", t / "out");
}

}  // namespace
}  // namespace kelvo::snapshot::quarnel
