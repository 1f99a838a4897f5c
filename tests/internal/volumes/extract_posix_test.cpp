/*
 * Tests Extract on POSIX systems: archives are built with Python or command line tools, unpacked
 * into a dest directory, and the files, counts and error texts compared. The fixture creates dest
 * and a sibling called outside in a temporary directory, so that a member escaping to the sibling
 * leaves a trace. Within a test, successive archives land in the same dest unless the test deletes
 * and recreates it, in which case it must also open the root again. Expected values therefore
 * depend on the order of the extractions.
 */
#include "internal/volumes/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "tests/internal/rootdir/tempdir.h"

namespace kelvo::volumes {
namespace {

using kelvo::testing::TempDir;

const Context kCtx = Context::background();

// With set -e the first failing command ends the script, so 0 means that the whole sequence
// worked. Other values are raw wait statuses, fit only for comparing with 0.
int sh(const std::string& cmd) { return std::system(("set -e; " + cmd).c_str()); }
bool have(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null 2>&1") == 0; }

// Runs a Python script that builds an archive with tarfile or zipfile.
void python(const std::string& script) {
  // One file a process: the suites of other checkouts run at the same time.
  std::string file = ::testing::TempDir() + "/make_archive-" + std::to_string(::getpid()) + ".py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(file) << "import io, os, sys, tarfile, zipfile, gzip\n" << script;
  int status = sh("python3 " + file);
  std::remove(file.c_str());
  // A fatal assertion leaves only this helper, and the calling test goes on. The script file is
  // already removed by then.
  ASSERT_EQ(status, 0) << script;
}

// Python source that adds members to tarfile t: (name, type, data or link, mode).
std::string tarOf(const std::string& out, const std::string& members) {
  // Only returns source text, so several archives can be joined into one python() call. Members
  // are pasted in as Python tuples: file data must be bytes such as b'x', link targets plain
  // strings. The path goes between single quotes unescaped and so must not contain one.
  return "t = tarfile.open('" + out + "', 'w')\n"
         "for name, kind, data, mode in [" + members + "]:\n"
         "    i = tarfile.TarInfo(name); i.mode = mode\n"
         "    if kind == 'f':\n"
         "        i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
         "    else:\n"
         "        i.type = {'d': tarfile.DIRTYPE, 's': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE, 'p': tarfile.FIFOTYPE}[kind]\n"
         "        if kind in 'sh': i.linkname = data\n"
         "        t.addfile(i)\n"
         "t.close()\n";
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode checks need a known umask. It belongs to the whole process, so TearDown puts the
    // old one back.
    old = ::umask(022);
    ASSERT_EQ(::mkdir((t / "dest").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / "outside").c_str(), 0755), 0);
    dest.emplace(*rootdir::Root::open(t / "dest"));
  }
  void TearDown() override { ::umask(old); }

  std::pair<ExtractResult, Status> extract(const std::string& archive, ExtractLimits lim = {}) {
    return Extract(kCtx, t / archive, *dest, lim);
  }
  void expectNothingOutside() {
    // The -A option lists hidden names too, so a dot file written there also fails the check.
    EXPECT_EQ(sh("test -z \"$(ls -A " + (t / "outside") + ")\""), 0) << "something was written outside";
  }

  TempDir t;
  // Optional because SetUp has to create the directory before a root can be opened on it, and
  // because some tests replace the root later.
  std::optional<rootdir::Root> dest;
  mode_t old = 0;
};

TEST_F(ExtractTest, NamesAreCleanedAndEscapesRefused) {
  python(tarOf(t / "ok.tar", "('./a/b.txt','f',b'ab',0o644), ('a/../c.txt','f',b'c',0o644), ('./','d','',0o755)"));
  auto [res, st] = extract("ok.tar");
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(t.read("dest/a/b.txt"), "ab");
  EXPECT_EQ(t.read("dest/c.txt"), "c");
  // The './' entry names the destination itself; it is accepted but not counted as a file. The
  // bytes are 2 for "ab" and 1 for "c".
  EXPECT_EQ(res.Files, 2);
  EXPECT_EQ(res.Bytes, 3);

  // A symbolic link's target is judged from the link's own directory: from sub, the first ".."
  // reaches the destination and the second leaves it. Each message quotes the name as the archive
  // has it, and for links the target as well.
  struct Case {
    const char* members;
    const char* message;
  } cases[] = {
      {"('../b.txt','f',b'x',0o644)", "volumes: archive member path leaves the destination: \"../b.txt\""},
      {"('/etc/x','f',b'x',0o644)", "volumes: archive member path leaves the destination: \"/etc/x\""},
      {"('sub/l','s','../../x',0o777)",
       "volumes: archive member path leaves the destination: \"sub/l\" links to \"../../x\""},
      {"('l','s','/x',0o777)", "volumes: archive member path leaves the destination: \"l\" links to \"/x\""},
      {"('h','h','../outside/x',0o644)",
       "volumes: archive member path leaves the destination: \"h\" links to \"../outside/x\""},
  };
  std::string script;
  // One script builds all the bad archives, which saves starting Python for each case; the index
  // ties an archive to its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) script += tarOf(t / fmt::format("bad{}.tar", i), cases[i].members);
  python(script);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto [r, bad] = extract(fmt::format("bad{}.tar", i));
    ASSERT_FALSE(bad) << c.members;
    EXPECT_TRUE(bad.error().is(ErrMemberEscapes()));
    EXPECT_EQ(bad.error().what(), c.message);
  }
  expectNothingOutside();
}

TEST_F(ExtractTest, LinksStayInsideTheDestination) {
  // An in-tree link is kept as it is; a chain that escapes only when
  // followed is never followed by later members.
  python(tarOf(t / "links.tar",
               "('x','f',b'x',0o644), ('sub/l','s','../x',0o777), ('d/sub','s','..',0o777),"
               "('esc','s','d/sub/..',0o777), ('esc/evil','f',b'boom',0o644)") +
         tarOf(t / "hard.tar", "('out','s','../outside',0o777), ('h','h','out/s',0o644)"));
  // Read as text, "d/sub/.." is just d. Followed on disk, d/sub leads to dest and the next ".." to
  // its parent, so esc/evil would land beside dest. That is why "evil" is looked for in the
  // temporary directory itself.
  auto [res, st] = extract("links.tar");
  ASSERT_FALSE(st);
  // Members ahead of the refused one stay on disk. The link still holds "../x", which is 4
  // characters; only the length is compared.
  EXPECT_EQ(::readlink((t / "dest/sub/l").c_str(), std::array<char, 64>{}.data(), 64), 4);
  expectNothingOutside();
  EXPECT_FALSE(t.exists("evil"));

  // A hard link through a link that points outside is refused too.
  ASSERT_EQ(sh("echo secret > " + (t / "outside/s")), 0);
  // The target file really exists, so a missing dest/h cannot be put down to a link with nothing
  // behind it.
  auto [r2, st2] = extract("hard.tar");
  ASSERT_FALSE(st2);
  EXPECT_FALSE(t.exists("dest/h"));
}

TEST_F(ExtractTest, HardLinksCopyEarlierMembers) {
  python(tarOf(t / "hard.tar", "('a','f',b'data',0o644), ('b','h','./a',0o644)") +
         tarOf(t / "later.tar", "('b2','h','a2',0o644), ('a2','f',b'data',0o644)"));
  auto [res, st] = extract("hard.tar");
  ASSERT_TRUE(st) << st.error().what();
  // The link target "./a" is cleaned like a member name and finds a. The linked file counts as a
  // file of its own, giving 2.
  EXPECT_EQ(t.read("dest/b"), "data");
  EXPECT_EQ(res.Files, 2);

  // Here the link comes before its target, which is not in dest yet. The names differ from those
  // in hard.tar because files from that archive are still there and could satisfy the link.
  auto [r2, st2] = extract("later.tar");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().what(), "hard link \"b2\": open a2: no such file or directory");
}

TEST_F(ExtractTest, ModesReplacementsAndSkippedKinds) {
  // These exist before the extraction: keep is a file to be overwritten, and full is a directory
  // with something in it.
  ASSERT_EQ(sh("mkdir -p " + (t / "dest/full") + " && touch " + (t / "dest/full/x") + " && echo old > " +
               (t / "dest/keep")),
            0);
  python(tarOf(t / "m.tar", "('exe','f',b'#!',0o700), ('plain','f',b'p',0o600), ('keep','f',b'new',0o644),"
                            "('fifo','p','',0o644), ('dup','f',b'one',0o644), ('dup','f',b'two',0o644)") +
         tarOf(t / "over.tar", "('full','f',b'x',0o644)"));
  auto [res, st] = extract("m.tar");
  ASSERT_TRUE(st) << st.error().what();
  struct stat s;
  ASSERT_EQ(::stat((t / "dest/exe").c_str(), &s), 0);
  // The archive's 0700 and 0600 are not kept. The results are what 0777 and 0666 give under the
  // fixture's umask: 0777 less 022 is 0755, and 0666 less 022 is 0644.
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((t / "dest/plain").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0644u);
  EXPECT_EQ(t.read("dest/keep"), "new");
  // A later member of the same name replaces the earlier one, while the fifo is skipped without
  // failing the extraction.
  EXPECT_EQ(t.read("dest/dup"), "two");
  EXPECT_FALSE(t.exists("dest/fifo"));

  auto [r2, st2] = extract("over.tar");
  ASSERT_FALSE(st2);
  // A file member does not replace a directory that has contents; the extraction fails instead.
  EXPECT_EQ(st2.error().what(), "open full: file exists");
}

TEST_F(ExtractTest, Limits) {
  python(tarOf(t / "bytes.tar", "('a','f',b'a'*60,0o644), ('b','f',b'b'*50,0o644)") +
         tarOf(t / "names.tar", "('aaaaaaaaaa','f',b'',0o644), ('bbbbbbbbbb','s','aaaaaaaaaa',0o777)") +
         "t = tarfile.open('" + (t / "many.tar") + "', 'w')\n"
         "for n in range(10001):\n"
         "    i = tarfile.TarInfo('f%05d' % n); t.addfile(i, io.BytesIO(b''))\n"
         "t.close()\n"
         "t = tarfile.open('" + (t / "exact.tar") + "', 'w')\n"
         "for n in range(10000):\n"
         "    i = tarfile.TarInfo('e%05d' % n); t.addfile(i, io.BytesIO(b''))\n"
         "t.close()\n"
         "z = zipfile.ZipFile('" + (t / "bomb.zip") + "', 'w', zipfile.ZIP_DEFLATED)\n"
         "z.writestr('zeros', b'\\0' * (64 << 20)); z.close()\n");
  // Limits are given by position: the second bounds bytes of names and the third expanded bytes. A
  // zero does not forbid everything, since this archive gets as far as its second member with the
  // other two at 0.
  auto [res, st] = extract("bytes.tar", {0, 0, 100});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrExtractLimits()));
  EXPECT_EQ(st.error().what(), "volumes: archive exceeds the extraction limits: more than 100 expanded bytes");
  // The first file uses 60 of the 100 bytes. The second is cut after 41, the last being the byte
  // that breaks the limit, so the total is 101. The partial file stays on disk and is counted.
  EXPECT_EQ(t.read("dest/b").size(), 41u);
  EXPECT_EQ(res.Bytes, 101);
  EXPECT_EQ(res.Files, 2);

  auto [r2, many] = extract("many.tar");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().what(), "volumes: archive exceeds the extraction limits: more than 10000 members");
  // No limits are passed, so the default of 10000 members applies. The first 10000 are written and
  // the next one fails; exact.tar shows that reaching the bound exactly is allowed.
  EXPECT_EQ(r2.Files, 10000);
  EXPECT_TRUE(extract("exact.tar").second);

  // The two names come to 20 bytes, which would fit in 25. The link's target adds 10 more and
  // breaks the limit, so targets count as names.
  auto [r3, names] = extract("names.tar", {0, 25, 0});
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().what(), "volumes: archive exceeds the extraction limits: more than 25 bytes of names");

  // A zip bomb stops one byte past the bound, not after the member.
  auto [r4, bomb] = extract("bomb.zip", {0, 0, 1 << 20});
  // The member expands to 64 << 20 bytes, 64 times the bound, so writing it whole would have given
  // a count of 67108864.
  ASSERT_FALSE(bomb);
  EXPECT_TRUE(bomb.error().is(ErrExtractLimits()));
  EXPECT_EQ(r4.Bytes, (1 << 20) + 1);
}

TEST_F(ExtractTest, KindsMadeByRealTools) {
  ASSERT_EQ(sh("cd " + t.path + " && mkdir -p src/d && echo hi > src/d/f && ln -s d/f src/l"), 0);
  std::vector<std::pair<std::string, std::string>> kinds = {
      {"a.tar", "tar -cf a.tar -C src ."},
      {"a.tar.gz", "tar -czf a.tar.gz -C src ."},
      {"a.tgz", "tar -czf a.tgz -C src ."},
      {"a.tar.bz2", "tar -cjf a.tar.bz2 -C src ."},
      {"a.tar.xz", "tar -cJf a.tar.xz -C src ."},
      {"a.tar.zst", "tar --zstd -cf a.tar.zst -C src ."},
      {"a.zip", "cd src && zip -qry ../a.zip ."},
  };
  // The 7z case runs only where bsdtar is installed; the other kinds are required.
  if (have("bsdtar")) kinds.push_back({"a.7z", "bsdtar --format 7zip -cf a.7z -C src ."});
  for (const auto& [name, make] : kinds) {
    ASSERT_EQ(sh("cd " + t.path + " && " + make), 0) << make;
    // Without a fresh dest, files left by the previous kind could satisfy the checks. The old root
    // was opened on the deleted directory, so a new one is opened as well.
    ASSERT_EQ(sh("rm -rf " + (t / "dest") + " && mkdir " + (t / "dest")), 0);
    dest.emplace(*rootdir::Root::open(t / "dest"));
    auto [res, st] = extract(name);
    ASSERT_TRUE(st) << name << ": " << st.error().what();
    EXPECT_EQ(t.read("dest/d/f"), "hi\n") << name;
    // readlink does not end its result with a null. The zeroed array and the byte held back keep
    // target a valid string.
    char target[16] = {};
    EXPECT_EQ(::readlink((t / "dest/l").c_str(), target, sizeof target - 1), 3) << name;
    EXPECT_STREQ(target, "d/f") << name;
  }
}

TEST_F(ExtractTest, NamesOutsideASCII) {
  // Zip writers flag such names as UTF-8, which libarchive converts to the
  // locale; the program runs in the C locale.
  ASSERT_EQ(sh("cd " + t.path + " && mkdir -p 'src/caf\xc3\xa9' 'src/\xe6\x97\xa5\xe6\x9c\xac' && echo n > "
               "'src/caf\xc3\xa9/na\xc3\xafve.txt' && echo d > 'src/\xe6\x97\xa5\xe6\x9c\xac/x.csv' && echo p > "
               "src/plain.txt"),
            0);
  python("os.chdir('" + (t / "src") + "')\n"
         "z = zipfile.ZipFile('../py.zip', 'w')\n"
         "for d, _, files in os.walk('.'):\n"
         "    for f in files: z.write(os.path.join(d, f))\n"
         "z.close()\n"
         "t = tarfile.open('../pax.tar', 'w', format=tarfile.PAX_FORMAT); t.add('.'); t.close()\n");
  std::vector<std::string> kinds = {"py.zip", "pax.tar"};
  if (have("bsdtar")) {
    // The UTF-8 locale is set for the bsdtar command alone; the test process keeps its own.
    ASSERT_EQ(sh("cd " + t.path + " && LC_ALL=C.UTF-8 bsdtar --format zip -cf bsd.zip -C src ."), 0);
    kinds.push_back("bsd.zip");
  }
  for (const std::string& kind : kinds) {
    ASSERT_EQ(sh("rm -rf " + (t / "dest") + " && mkdir " + (t / "dest")), 0);
    dest.emplace(*rootdir::Root::open(t / "dest"));
    auto [res, st] = extract(kind);
    ASSERT_TRUE(st) << kind << ": " << st.error().what();
    EXPECT_EQ(t.read("dest/caf\xc3\xa9/na\xc3\xafve.txt"), "n\n") << kind;
    EXPECT_EQ(t.read("dest/\xe6\x97\xa5\xe6\x9c\xac/x.csv"), "d\n") << kind;
    // Only the three regular files count, although pax.tar also holds directory entries.
    EXPECT_EQ(res.Files, 3) << kind;
  }

  // A name flagged as UTF-8 that is not fails the extraction instead of
  // being left out.
  python("d = open('" + (t / "py.zip") + "', 'rb').read()\n"
         "open('" + (t / "bad.zip") + "', 'wb').write(d.replace(b'caf\\xc3\\xa9', b'caf\\xc3\\x28'))\n");
  // The replacement has the same length, so the offsets inside the zip stay right, and it changes
  // each copy of the name. After the byte c3, UTF-8 needs a continuation byte between 80 and bf,
  // which 28 is not.
  auto [r2, bad] = extract("bad.zip");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().what().find("its name cannot be read: Pathname cannot be converted"), std::string::npos)
      << bad.error().what();
}

TEST_F(ExtractTest, EveryCutOfAnArchiveFailsWithAMessage) {
  // libarchive fails some cut archives without an error text of its own.
  python("z = zipfile.ZipFile('" + (t / "whole.zip") + "', 'w', zipfile.ZIP_DEFLATED)\n"
         "z.writestr('d/a.txt', b'hello ' * 20)\n"
         "i = zipfile.ZipInfo('d/link'); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
         "z.writestr(i, b'a.txt')\n"
         "z.writestr('b.txt', b'b')\n"
         "z.close()\n"
         "t = tarfile.open('" + (t / "whole.tar.gz") + "', 'w:gz')\n"
         "i = tarfile.TarInfo('f'); i.size = 3000; t.addfile(i, io.BytesIO(b'x' * 3000))\n"
         "t.close()\n"
         "t = tarfile.open('" + (t / "whole.tar") + "', 'w', format=tarfile.PAX_FORMAT)\n"
         "i = tarfile.TarInfo('caf\\u00e9'); i.size = 3; t.addfile(i, io.BytesIO(b'xyz'))\n"
         "t.close()\n");
  for (std::string whole : {"whole.zip", "whole.tar.gz", "whole.tar"}) {
    std::string data = t.read(whole);
    int failed = 0;
    // The cuts that matter lie in the headers and the data; a tar's zero
    // padding follows. Each cut lands over what the one before left.
    for (std::size_t len = 0; len < std::min<std::size_t>(data.size(), 2048); ++len) {
      // A new file each time: rewriting one would flush it to disk at close.
      std::string cut = fmt::format("cut{}", len);
      { std::ofstream(t / cut, std::ios::binary) << data.substr(0, len); }
      auto [res, st] = extract(cut);
      std::filesystem::remove(t / cut);
      // Some cuts may still extract, for instance where only padding is lost, so success is no
      // error here.
      if (st) continue;
      ++failed;
      // A message ending in ": " would be a prefix with an empty reason behind it.
      EXPECT_FALSE(st.error().what().ends_with(": ")) << whole << " cut at " << len << ": " << st.error().what();
    }
    // Without this, the loop would pass with nothing checked if each cut were accepted.
    EXPECT_GT(failed, 0) << whole;
  }
}

TEST_F(ExtractTest, UnsupportedFiles) {
  python("open('" + (t / "text.gz") + "', 'wb').write(gzip.compress(b'just text\\n' * 100))\n"
         "open('" + (t / "empty") + "', 'wb').close()\n"
         "open('" + (t / "spec.mtree") + "', 'w').write('#mtree\\n./passwd type=file contents=/etc/passwd\\n')\n");
  // The first is a valid gzip stream with plain text inside instead of an archive. The mtree
  // listing names a file on the system as its contents, so accepting it could copy that file into
  // dest.
  for (std::string name : {"text.gz", "empty", "spec.mtree"}) {
    auto [res, st] = extract(name);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().is(ErrUnsupportedArchive())) << name << ": " << st.error().what();
    // The message ends with the bare file name, although extract() passes a full path.
    EXPECT_EQ(st.error().what(), std::string(ErrUnsupportedArchive().what()) + ": " + name);
  }
  EXPECT_FALSE(t.exists("dest/passwd"));
  auto [res, missing] = extract("nothing-here.zip");
  ASSERT_FALSE(missing);
  // A file that does not exist is reported as a failed open with its full path, not as an
  // unsupported archive.
  EXPECT_EQ(missing.error().what(), "open " + (t / "nothing-here.zip") + ": no such file or directory");

  // zip-slip in a zip file.
  python("z = zipfile.ZipFile('" + (t / "slip.zip") + "', 'w'); z.writestr('../../evil', b'x'); z.close()\n");
  auto [r2, slip] = extract("slip.zip");
  ASSERT_FALSE(slip);
  EXPECT_TRUE(slip.error().is(ErrMemberEscapes()));
  expectNothingOutside();
}

}  // namespace
}  // namespace kelvo::volumes
