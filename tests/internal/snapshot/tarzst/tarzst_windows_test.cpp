/*
 * Two tests of saving and restoring on Windows. The first saves a small tree through the fixture's
 * snapshot object, verifies it, restores it into a fresh directory and compares bytes,
 * modification time and permission bits. The second saves nothing: it builds a tar in memory,
 * compresses it and plants it under an ID, so that Restore meets entry names the test has chosen.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include "internal/snapshot/tarzst/tarzst.h"
#include "tests/internal/snapshot/tarzst/tarzst_fixture.h"
#include "tests/internal/volumes/tar_members.h"

namespace kelvo::tarzst {
namespace {

using namespace fixture;
using kelvo::testing::TarMember;

// Read-only files and directories, binary bytes and times come back as
// saved; the names in the snapshot are slash-separated.
TEST_F(TarzstTest, WindowsRoundTrip) {
  TempDir t;
  t.write("src/a.txt", "alpha\r\n");
  t.write("src/sub/deep/b.bin", std::string(70000, '\x1a'));
  t.write("src/ro/frozen", "frozen");
  auto src = rootdir::Root::open(t / "src");
  ASSERT_TRUE(src);
  TimePoint mtime(std::chrono::seconds(1600000000));
  ASSERT_TRUE(src->chtimes("a.txt", mtime, mtime));
  ASSERT_TRUE(src->chmod("ro/frozen", 0444));
  ASSERT_TRUE(src->chmod("ro", 0555));
  auto m = save(t / "src", {"."});
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->Files, 3);
  // 70013 in all: "alpha\r\n" counts 7 with its carriage return, so no newline translation may
  // happen on the way.
  EXPECT_EQ(m->Bytes, 7 + 70000 + 6);
  ASSERT_TRUE(snap->Verify(kCtx, grant, m->ID));
  auto st = snap->Restore(kCtx, grant, m->ID, t / "out", {});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(t.read("out/a.txt"), "alpha\r\n");
  EXPECT_EQ(t.read("out/sub/deep/b.bin"), std::string(70000, '\x1a'));
  EXPECT_EQ(t.read("out/ro/frozen"), "frozen");
  auto out = rootdir::Root::open(t / "out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->lstat("a.txt")->mtime, mtime);
  EXPECT_EQ(out->lstat("ro/frozen")->perm(), 0444u);
  EXPECT_EQ(out->lstat("ro")->perm(), 0777u);  // the owner may always write
  // With the option set, a second restore into the directory already filled succeeds, although it
  // holds a read-only file.
  EXPECT_TRUE(snap->Restore(kCtx, grant, m->ID, t / "out", {true}));
  EXPECT_TRUE(src->chmod("ro", 0777));
}

// Names that are devices, streams or drives on Windows never reach the
// restore directory, nor anything beside it.
TEST_F(TarzstTest, WindowsNamesAreRefused) {
  for (std::string entry : {"CON", "sub/nul.txt", "Com1.log/x", "a:stream", "C:x", "AUX/"}) {
    std::vector<TarMember> members = {{"ok", 'f', "x"}};
    // A trailing slash makes the entry a directory without content, so "AUX/" covers device names
    // of directories too.
    members.push_back(entry.back() == '/' ? TarMember{entry, 'd', ""} : TarMember{entry, 'f', "evil"});
    std::string tar = kelvo::testing::tarOf(members);
    std::string object(ZSTD_compressBound(tar.size()), '\0');
    // The buffer starts at zstd's upper bound and is cut to the size really written.
    object.resize(ZSTD_compress(object.data(), object.size(), tar.data(), tar.size(), 1));
    plant("h", object);
    TempDir out;
    // The target lies two levels below the temporary directory, so a file landing beside it would
    // still be inside and be seen.
    auto r = snap->Restore(kCtx, grant, "h", out / "r/inner", {});
    ASSERT_FALSE(r) << entry;
    EXPECT_TRUE(r.error().is(rootdir::errPathEscapes())) << entry << ": " << r.error().what();
    EXPECT_FALSE(out.exists("r/inner/sub/nul.txt")) << entry;
    EXPECT_FALSE(out.exists("r/x")) << entry;
  }
}

}  // namespace
}  // namespace kelvo::tarzst
