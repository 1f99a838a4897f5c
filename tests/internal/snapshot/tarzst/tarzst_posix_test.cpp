/*
 * Runs whole saves and restores on real files and compares the outcome with the source tree and
 * with what other tar programs read or write. Trees are built in temporary directories and saved
 * into the in-memory bucket, then restored from there or copied out for the command-line tools.
 * Archives made by tar or Python go the other way: plant puts them into the bucket beside a
 * fitting manifest, and the snapshotter reads them back.
 */
#include "internal/snapshot/tarzst/tarzst.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "tests/internal/snapshot/tarzst/tarzst_fixture.h"

namespace kelvo::tarzst {
namespace {

using namespace fixture;
using snapshot::ErrCorrupt;
using snapshot::ErrSnapshotMissing;

// Gives the raw status of std::system, which is 0 on success but otherwise not the plain exit
// code. With set -e a failing command ends the line, though in a pipe the last command alone
// decides.
int sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }

// Collects standard output until fread returns 0. The exit status is dropped, so a command that
// fails shows up just as wrong or absent text in the caller's comparison.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The shell looks the program up without running it, and its output is thrown away so that the
// status alone answers.
bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

// A tree with modes, times, links, an empty file, a long and a non-ASCII
// name.
void makeTree(const TempDir& t) {
  t.write("src/a.txt", "alpha\n");
  t.write("src/sub/deep/b.bin", std::string(300000, '\x07'));
  t.write("src/empty", "");
  // The path is 120 + 1 + 83 = 204 characters long, more than the 100 that fit in the name field
  // of a tar header.
  t.write("src/" + std::string(120, 'n') + "/long-name-beyond-ustar-" + std::string(60, 'x'), "long");
  t.write("src/ünï cødé.txt", "utf8");
  ::chmod((t / "src/a.txt").c_str(), 0640);
  ::chmod((t / "src/sub/deep/b.bin").c_str(), 0755);
  ::symlink("sub/deep/b.bin", (t / "src/link").c_str());
  ::mkdir((t / "src/locked").c_str(), 0500);
  // The mtime lies 0.7 seconds past a whole second and is expected back as 1600000001. It is set
  // after the content, because a later write would move it again.
  timespec ts[2] = {{1600000000, 700000000}, {1600000000, 700000000}};  // rounds up
  ::utimensat(AT_FDCWD, (t / "src/a.txt").c_str(), ts, 0);
}

// Compares the set of relative paths, then each pair of entries with lstat, so that links are
// compared as links. The arguments are not interchangeable: a is the source and b the restored
// tree, where times are rounded and directories gain owner rights. An ASSERT in here ends this
// function, not the test that called it.
void expectSameTree(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::vector<std::string> left, right;
  for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator(); ++it) {
    left.push_back(fs::relative(it->path(), a));
  }
  for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator(); ++it) {
    right.push_back(fs::relative(it->path(), b));
  }
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  // Once they are equal, each name in left exists on both sides.
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  ASSERT_EQ(left, right);
  for (const auto& rel : left) {
    struct stat sa, sb;
    ASSERT_EQ(::lstat((a + "/" + rel).c_str(), &sa), 0);
    ASSERT_EQ(::lstat((b + "/" + rel).c_str(), &sb), 0);
    EXPECT_EQ(sa.st_mode & S_IFMT, sb.st_mode & S_IFMT) << rel;
    if (S_ISLNK(sa.st_mode)) {
      EXPECT_EQ(fs::read_symlink(a + "/" + rel), fs::read_symlink(b + "/" + rel)) << rel;
    } else if (S_ISREG(sa.st_mode)) {
      EXPECT_EQ(sa.st_mode & 0777, sb.st_mode & 0777) << rel;
      long rounded = sa.st_mtim.tv_sec + (sa.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
      EXPECT_EQ(sb.st_mtim.tv_sec, rounded) << rel;
      std::ifstream fa(a + "/" + rel, std::ios::binary), fb(b + "/" + rel, std::ios::binary);
      // With an end given for both files, equal also fails when one is merely longer than the
      // other.
      EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb), {})) << rel;
    } else {
      // Restored directories give their owner full access: src/locked with mode 0500 is expected
      // back as 0700. Directory times are not compared.
      EXPECT_EQ((sa.st_mode & 0777) | 0700, sb.st_mode & 0777) << rel;
    }
  }
}

TEST_F(TarzstTest, SaveAndRestoreRoundTrip) {
  TempDir t;
  makeTree(t);
  auto m = save(t / "src", {"."});
  ASSERT_TRUE(m) << m.error().what();
  // The id is the clock's time in UTC with nine digits of fraction, so 42 milliseconds become
  // 042000000. CreatedAt in the manifest drops the trailing zeros.
  EXPECT_EQ(m->ID, "20250314T080502.042000000Z");
  EXPECT_EQ(m->Format, "tarzst");
  EXPECT_EQ(m->Files, 5);
  // The terms are a.txt with its newline, b.bin, the empty file, the long-named file and the UTF-8
  // one. The link and the directories add neither bytes nor files.
  EXPECT_EQ(m->Bytes, 6 + 300000 + 0 + 4 + 4);
  EXPECT_EQ(m->Paths, std::vector<std::string>{"."});
  auto object = mem->object("bkt", "vol/tarzst/" + m->ID + ".tar.zst");
  ASSERT_TRUE(object);
  EXPECT_EQ(m->SHA256, digest::sha256(*object));
  // The stored manifest is compared byte for byte, which also fixes the order of its fields and
  // the base64 form of the digest.
  EXPECT_EQ(*mem->object("bkt", "vol/tarzst/" + m->ID + ".json"),
            "{\"Format\":\"tarzst\",\"ID\":\"20250314T080502.042000000Z\",\"Bytes\":300014,\"Files\":5,"
            "\"Paths\":[\".\"],\"SHA256\":\"" + codec::base64(m->SHA256) +
                "\",\"CreatedAt\":\"2025-03-14T08:05:02.042Z\"}");

  ASSERT_TRUE(snap->Verify(kCtx, grant, m->ID));
  auto st = snap->Restore(kCtx, grant, m->ID, t / "out", {});
  ASSERT_TRUE(st) << st.error().what();
  expectSameTree(t / "src", t / "out");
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
  // Entries are picked by name here, so the archive must follow this order, with each directory
  // right before its contents.
  auto m = save(t / "src", {"a.txt", "sub", "link", "ünï cødé.txt", std::string(120, 'n')});
  ASSERT_TRUE(m) << m.error().what();
  t.write("snap.tar.zst", *mem->object("bkt", "vol/tarzst/" + m->ID + ".tar.zst"));
  std::string listing = run("zstd -dc " + (t / "snap.tar.zst") + " | tar -tf -");
  EXPECT_EQ(listing, "a.txt\nsub/\nsub/deep/\nsub/deep/b.bin\nlink\nünï cødé.txt\n" + std::string(120, 'n') + "/\n" +
                         std::string(120, 'n') + "/long-name-beyond-ustar-" + std::string(60, 'x') + "\n");
  // The plain listing does not show where a link points, so the verbose one is searched for it.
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
  plant("gnu", object, "tarzst");
  ASSERT_TRUE(snap->Verify(kCtx, grant, "gnu"));
  auto st = snap->Restore(kCtx, grant, "gnu", t / "out", {});
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(t.read("out/a.txt"), "alpha\n");
  EXPECT_EQ(t.read("out/sub/deep/b.bin"), std::string(300000, '\x07'));
  EXPECT_EQ(std::filesystem::read_symlink(t / "out/link"), "sub/deep/b.bin");
  EXPECT_EQ(t.read("out/ünï cødé.txt"), "utf8");
}

// Entries a snapshot must never write: escapes, ".." elements, backslashes,
// second entries of one name. Hard links and pipes are skipped.
TEST_F(TarzstTest, HostileEntriesAreRefused) {
  TempDir t;
  std::string script = t / "make.py";
  // The script writes h0.tar, h1.tar and so on, one for each argument after the directory. All
  // begin with a harmless entry "ok". The words skips, through-link and dup stand for small
  // scenarios; any other argument is itself the name of the second entry.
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
  // Bad names and duplicates are reported as corrupt content. In through-link the names are fine
  // by themselves, but l already exists as a link when l/x needs it as a directory, so the error
  // comes from the file system. Names are quoted in messages, which doubles the backslash of a\b.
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
  // The single quotes keep the shell from eating the backslash in a\b. The order of the arguments
  // matters, as the loop below matches h0 to h7 to the cases by index.
  for (const auto& c : cases) args += " '" + c.entry + "'";
  ASSERT_EQ(sh("python3 " + script + " " + t.path + args + " && zstd -q -f " + t.path + "/h*.tar"), 0);
  int n = 0;
  for (const auto& c : cases) {
    std::string object = t.read("h" + std::to_string(n++) + ".tar.zst");
    plant("h", object);
    // The target lies two levels down in a fresh directory, so an escape through ../x would land
    // at r/x, where the checks below can see it.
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
    // Both sides are booleans: the error must be ErrCorrupt exactly when the expected text says
    // so, which leaves out the link case.
    EXPECT_EQ(r.error().is(ErrCorrupt()), c.want.rfind("snapshot content", 0) == 0) << c.entry;
    EXPECT_EQ(r.error().what(), c.want);
    EXPECT_FALSE(out.exists("r/x"));
    EXPECT_FALSE(out.exists("r/inner/b"));
    EXPECT_TRUE(std::filesystem::is_empty(t / "outside"));
  }
}

// More small files than the save reads ahead of its stream, around one
// large file: the stream holds every entry in selection order, and a small
// file that vanishes or shrinks once the save is under way fails it as one
// read in the stream's order would.
TEST_F(TarzstTest, ManySmallFilesAroundALargeOne) {
  TempDir t;
  // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the 12
  // MiB file stays large in the archive too.
  std::mt19937 rng(5);
  std::string big(12 << 20, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  t.write("src/a-big", big);
  // Sizes run from 1 to 700 bytes and the letter changes with i, so f10000 holds one a and f10001
  // two b; contents that end up under a wrong name are noticed. The five-digit numbers make name
  // order equal to number order.
  for (int i = 0; i < 5000; ++i) t.write("src/d/f" + std::to_string(10000 + i), std::string(1 + i % 700, 'a' + i % 26));
  t.write("src/z-last", "last file");
  std::string change;
  // The hook acts when the archive's upload starts and ignores the manifest's. It reads change by
  // reference, so setting that variable before a save chooses what happens to z-last; while it is
  // empty, nothing does.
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
  expectSameTree(t / "src", t / "out");
  if (have("zstd") && have("tar")) {
    t.write("many.tar.zst", *mem->object("bkt", "vol/tarzst/many.tar.zst"));
    std::string expected = "a-big\nd/\n";
    for (int i = 0; i < 5000; ++i) expected += "d/f" + std::to_string(10000 + i) + "\n";
    EXPECT_EQ(run("zstd -dc " + (t / "many.tar.zst") + " | tar -tf -"), expected + "z-last\n");
  }

  // The file is selected with 9 bytes and cut to 4, so its read ends early. This case has to come
  // before the next one, which removes the file for good.
  change = "shrink";
  auto shrunk = s.Save(kCtx, grant, t / "src", {"."}, {"", 0, "shrunk"});
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().what(), "upload snapshot shrunk: read z-last: unexpected EOF");
  change = "vanish";
  auto gone = s.Save(kCtx, grant, t / "src", {"."}, {"", 0, "gone"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(rootdir::isNotExist(gone.error())) << gone.error().what();
  // The manifest is absent because the archive before it could not be completed.
  EXPECT_FALSE(mem->object("bkt", "vol/tarzst/gone.json"));
}

}  // namespace
}  // namespace kelvo::tarzst
