// Unpacking a Job's source in the emulator's --run-jobs mode: archives made
// by Python's tarfile (a peer that writes any entry name) with hostile names.
#include "tests/platform/jobs.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelvo::emulator {
namespace {

namespace fs = std::filesystem;

// Each test gets its own root with out inside it, so a name that climbs one level above out lands
// in root, where the test can look for it and TearDown removes it.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kelvo-extract-XXXXXX").string();
    // mkdtemp fills in the six X's in t's own buffer, so t has to be writable and end in them.
    root = ::mkdtemp(t.data());
    out = root + "/out";
    fs::create_directories(out);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A .tar.gz whose entries the Python lines add to the TarFile `t`.
  std::string archive(const std::string& adds) {
    std::string script = root + "/make.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 reads it.
    std::ofstream(script) << "import io, tarfile, sys\n"
                             "t = tarfile.open(sys.argv[1], 'w:gz')\n"
                             "def add(name, data=b'x', kind=tarfile.REGTYPE, link=''):\n"
                             "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link\n"
                             "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
                             "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n"
                          << adds << "\nt.close()\n";
    std::string file = root + "/a.tar.gz";
    std::string cmd = "python3 " + script + " " + file;
    // ASSERT_EQ cannot be used here, as it needs a function that returns void.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string root, out;
};

TEST_F(Extract, RegularFilesAndDirectoriesLand) {
  // The archive holds no entry for the directory a, so the extraction has to make it for a/b.txt.
  auto err = extractSource(archive("add('a/b.txt', b'hello')\nadd('c.py', b'print(1)')"), out);
  EXPECT_EQ(err, std::nullopt);
  std::ifstream f(out + "/a/b.txt");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(s, "hello");
  EXPECT_TRUE(fs::exists(out + "/c.py"));
}

TEST_F(Extract, HostileNamesAreRefused) {
  struct Case {
    std::string adds;
    std::string message;
  } cases[] = {
      {"add('/etc/evil')", "source archive: refused entry name \"/etc/evil\""},
      {"add('../evil')", "source archive: refused entry name \"../evil\""},
      {"add('a/../../evil')", "source archive: refused entry name \"a/../../evil\""},
      {"add('a.txt')\nadd('a.txt')", "source archive: duplicate entry \"a.txt\""},
  };
  for (const auto& c : cases) {
    auto err = extractSource(archive(c.adds), out);
    ASSERT_TRUE(err) << c.adds;
    EXPECT_EQ(*err, c.message);
    // Both climbing names resolve to this path: from out, a/../../evil goes into a, back to out
    // and then up to root.
    EXPECT_FALSE(fs::exists(root + "/evil"));
    // Emptied so that nothing one case wrote can change the outcome of the next.
    fs::remove_all(out);
    fs::create_directories(out);
  }
}

TEST_F(Extract, LinksAreNotMadeSoNothingLandsOutsideTheDirectory) {
  auto err = extractSource(
      archive("add('l', kind=tarfile.SYMTYPE, link='" + root + "')\nadd('h', kind=tarfile.LNKTYPE, link='x')"), out);
  EXPECT_EQ(err, std::nullopt);
  // symlink_status looks at the name itself, so a link whose target is missing would be found too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/l")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/h")));
}

TEST_F(Extract, EveryCutOfAnArchiveFailsWithAMessage) {
  // libarchive fails a tar cut inside a PAX record without an error text.
  std::string script = root + "/cut.py";
  // Written without compression, so that a cut falls at a known place in the tar blocks. The
  // non-ASCII letter in the name makes tarfile put a PAX record before the member.
  std::ofstream(script) << "import io, sys, tarfile\n"
                           "t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)\n"
                           "i = tarfile.TarInfo('a/b\\u00e9.txt'); i.size = 5; t.addfile(i, io.BytesIO(b'hello'))\n"
                           "t.close()\n";
  ASSERT_EQ(std::system(("python3 " + script + " " + root + "/whole.tar").c_str()), 0);
  std::ifstream in(root + "/whole.tar", std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), {});
  int failed = 0;
  // Three blocks of headers, then the member's five bytes; zeros follow.
  for (std::size_t len = 0; len < 3 * 512 + 5; ++len) {
    auto err = extractSource(whole.substr(0, len), out);
    // A cut may leave part of the tree behind, which would otherwise be there for the next length.
    if (!fs::is_empty(out)) {
      fs::remove_all(out);
      fs::create_directories(out);
    }
    if (!err) continue;
    ++failed;
    // The bare prefix would mean that the reason is missing.
    EXPECT_NE(*err, "source archive: ") << "cut at " << len;
  }
  // Keeps the test from passing without having checked one message.
  EXPECT_GT(failed, 0);
}

TEST_F(Extract, ContentAboveTheBoundFails) {
  // Gzip packs 5000 equal bytes into far fewer than 4096, so it is the unpacked content that
  // passes the bound and not the archive.
  auto err = extractSource(archive("add('big', b'x' * 5000)"), out, 4096);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "source archive: content above the extraction bound");
}

}  // namespace
}  // namespace kelvo::emulator
