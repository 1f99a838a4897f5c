// The wire forms of the files and outputs subresources: the names a
// listing may bring, the escape of output names, the listing reader, the
// output answer, and the write through a temporary file that a failure or
// a wrong digest never lets into place.
#include "internal/workspaces/files/files.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/rootdir/rootdir.h"
#include "tests/support/support.h"

namespace kelvo::files {
namespace {

// A body that yields its text, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(std::string head) : head_(std::move(head)) {}
  // The first call hands out at most n bytes of the text and drops what does not fit; the second
  // call fails. The caller therefore already holds part of a body when the error comes.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (done_) return fail(newError("connection reset by peer"));
    done_ = true;
    n = std::min(n, head_.size());
    std::copy_n(head_.data(), n, buf);
    return n;
  }

 private:
  std::string head_;
  bool done_ = false;
};

// Hidden names are kept, so a leftover temporary file shows up even when its name begins with a
// dot. The result is sorted because readdir promises no order and the tests compare whole vectors.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

using kelvo::testsupport::slurp;

TEST(FilesTest, SafeEntryNames) {
  // The name is a std::string, not a C string, so the case built with length 3 keeps its NUL byte
  // in the middle. A C string would end there and test the name "a", which is allowed.
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"data.csv", true},     {"a..b", true},  {".hidden", true}, {"with space", true}, {"", false},
      {".", false},           {"..", false},   {"a/b", false},    {"/etc", false},      {"a\\b", false},
      {std::string("a\0b", 3), false},         {"../x", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(safeEntryName(tc.name), tc.safe) << tc.name;
  // Unlike an entry name, a local path may have several segments: "a/b" is refused above while
  // "a/b/c" passes here. "a/../../b" fails because its second ".." climbs above the starting
  // directory.
  EXPECT_TRUE(isLocal("a/b/c"));
  EXPECT_TRUE(isLocal("a/./b"));
  EXPECT_FALSE(isLocal("a/../../b"));
  EXPECT_FALSE(isLocal("/abs"));
  EXPECT_FALSE(isLocal(""));
}

TEST(FilesTest, OutputNamesEscapeEachSegment) {
  struct Case {
    std::string name, path;
  } cases[] = {
      {"model", "model"},
      {"a b/c", "a%20b/c"},
      {"x;y,z?w", "x%3By%2Cz%3Fw"},
      {"keep$&+:=@-_.~", "keep$&+:=@-_.~"},
      {"adapter/weights.bin", "adapter/weights.bin"},
      {"100%", "100%25"},
  };
  // A "/" separates segments and stays as it is, while other reserved characters may be encoded:
  // "x;y,z?w" gives "x%3By%2Cz%3Fw". A literal "%" becomes "%25", so that decoding gives the name
  // back.
  for (const auto& tc : cases) EXPECT_EQ(escapeOutput(tc.name), tc.path) << tc.name;
  EXPECT_EQ(outputPath("/apis/kelvo.dev/v1/namespaces/p/jobs/x", "a b"),
            "/apis/kelvo.dev/v1/namespaces/p/jobs/x/outputs/a%20b");
}

TEST(FilesTest, ListingLinesAndTheirLimit) {
  // The name alone is 70 * 1024 = 71680 bytes.
  std::string longLine = R"({"name":")" + std::string(70 << 10, 'x') + R"("})";
  // The text that is not JSON and the entry with an empty name are skipped and the scan goes on,
  // but the overlong line stops it, so "after" is not returned. The mode of "sub" is 2147484141,
  // which is 2^31 + 493 and too large for a signed 32-bit integer; its entry must still be read.
  StringReader body(R"({"name":"a","size":3,"mode":420,"dir":false})"
                    "\nnot json\n"
                    R"({"name":"","dir":true})"
                    "\r\n"
                    R"({"name":"sub","size":0,"mode":2147484141,"dir":true})"
                    "\r\n" +
                    longLine + "\n" + R"({"name":"after"})" + "\n");
  auto entries = readListing(body);
  ASSERT_EQ(entries.size(), 2u) << "the long line ends the scan";
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[0].size, 3);
  EXPECT_FALSE(entries[0].dir);
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].dir);

  // The last line counts even when the body ends without a newline.
  StringReader last(R"({"name":"no-newline"})");
  ASSERT_EQ(readListing(last).size(), 1u);
}

TEST(FilesTest, TheRequestOfTheFilesSubresource) {
  auto body = std::make_shared<StringReader>("bytes");
  // Both maps and the path end up in one query sorted by key: index, mode, path, rank. In the
  // query the path's slashes become "%2F" and its blank "+", while the object's own path stays
  // readable.
  auto req = filesRequest("https://api.test", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/dev", "PUT", "/w/a b.txt",
                          {{"rank", "1"}, {"index", "0"}}, {{"mode", "644"}}, "", body, Context::background());
  EXPECT_EQ(req.url,
            "https://api.test/apis/kelvo.dev/v1/namespaces/p/sandboxes/dev/files?index=0&mode=644&path=%2Fw%2Fa+b.txt"
            "&rank=1");
  EXPECT_EQ(req.header.get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(req.header.has("Accept"));
  // The body is streamed and its length is not passed on, so this is -1 and not the 5 of "bytes".
  EXPECT_EQ(req.contentLength, -1);
  ASSERT_TRUE(req.bodyReader);

  // The opposite case: a null body leaves out Content-Type, just as the empty accept argument
  // above left out Accept.
  auto list = filesRequest("https://api.test", "/o", "GET", "/w", {}, {}, "application/json", nullptr,
                           Context::background());
  EXPECT_EQ(list.url, "https://api.test/o/files?path=%2Fw");
  EXPECT_EQ(list.header.get("Accept"), "application/json");
  EXPECT_FALSE(list.header.has("Content-Type"));
  EXPECT_FALSE(list.bodyReader);
}

TEST(FilesTest, TheOutputAnswerMustBeARedirectWithURLAndDigest) {
  transport::Response r;
  r.status = 302;
  r.header.set("Location", "https://bucket.test/o?sig=1");
  // The digest comes back in lower case, whatever case the server sent.
  r.header.set("X-Kelvo-SHA256", "ABCDEF");
  auto link = outputLink(r);
  ASSERT_TRUE(link) << link.error().what();
  EXPECT_EQ(link->url, "https://bucket.test/o?sig=1");
  EXPECT_EQ(link->sha256, "abcdef");

  // Each row breaks one condition: a status that is no redirect, then a missing Location, then a
  // missing digest. The message names the status but not which part was absent.
  struct Case {
    int status;
    bool location, digest;
    std::string message;
  } cases[] = {
      {200, true, true, "the server returned 200 OK without a signed download URL and digest"},
      {302, false, true, "the server returned 302 Found without a signed download URL and digest"},
      {307, true, false, "the server returned 307 Temporary Redirect without a signed download URL and digest"},
  };
  for (const auto& tc : cases) {
    transport::Response bad;
    bad.status = tc.status;
    if (tc.location) bad.header.set("Location", "https://bucket.test/o");
    if (tc.digest) bad.header.set("X-Kelvo-SHA256", "ab");
    auto l = outputLink(bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().what(), tc.message);
  }
}

TEST(FilesTest, WritesLandOnlyWhenCompleteAndVerified) {
  testsupport::TempDir dir;
  auto root = rootdir::Root::open(dir.path());
  ASSERT_TRUE(root);
  dir.write("model.bin", "old");

  // A body that breaks off: the old file stays, no temporary file is left.
  FailingReader broken("partial new content");
  auto w = writeAtomically(*root, "model.bin", broken);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "connection reset by peer");
  EXPECT_EQ(slurp(dir / "model.bin"), "old");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"model.bin"});

  // A digest that differs: nothing written.
  StringReader wrong("new");
  // The value has 64 digits, as a hex SHA-256 does, so it fails for its content and not for its
  // length.
  w = writeAtomically(*root, "model.bin", wrong, std::string(64, '0'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "sha256 mismatch: got " + codec::hex(digest::sha256("new")) + ", the output is " +
                                  std::string(64, '0') + "; nothing was written");
  EXPECT_EQ(slurp(dir / "model.bin"), "old");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"model.bin"});

  // The right digest: replaced (its mode and what it does to a link at the
  // name: files_posix_test.cpp).
  StringReader right("new");
  w = writeAtomically(*root, "model.bin", right, codec::hex(digest::sha256("new")));
  ASSERT_TRUE(w) << w.error().what();
  EXPECT_EQ(w->bytes, 3);
  EXPECT_EQ(slurp(dir / "model.bin"), "new");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"model.bin"});

  // A name that climbs above the root is refused as well, and again no temporary file stays in the
  // directory.
  StringReader escape("x");
  EXPECT_FALSE(writeAtomically(*root, "../escaped", escape));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"model.bin"});
}


// The options of the MCP tools' writes: their own temporary names and
// wording, and a bound past which nothing lands.
TEST(FilesTest, WriteOptionsBoundAndWording) {
  testsupport::TempDir dir;
  auto root = rootdir::Root::open(dir.path());
  ASSERT_TRUE(root);
  WriteOptions o;
  o.tempPrefix = ".kelvo-cp-";
  // These words stand between the two digests in the mismatch message, where the test above got
  // "the output is" without setting them.
  o.digestSource = "the target says";
  // The limit itself is still allowed: "1234" lands, and "12345" is refused.
  o.limit = 4;
  struct Case {
    std::string body;
    std::optional<std::string> want;
    std::string error;  // "" when it lands
  };
  // The third row asks for the digest of "1234" with the body "12345". A write that cut the body
  // at the limit and then compared digests would accept it, so the size must be an error of its
  // own. The last row shows that an empty body is a valid file.
  const Case cases[] = {
      {"1234", std::nullopt, ""},
      {"12345", std::nullopt, "the download is larger than 4 bytes; nothing was written"},
      {"12345", codec::hex(digest::sha256("1234")), "the download is larger than 4 bytes; nothing was written"},
      {"abc", std::string(64, '0'),
       "sha256 mismatch: got " + codec::hex(digest::sha256("abc")) + ", the target says " + std::string(64, '0') +
           "; nothing was written"},
      {"", codec::hex(digest::sha256("")), ""},
  };
  for (const auto& c : cases) {
    // An earlier row may have replaced the file, so every row starts again from "old".
    dir.write("out", "old");
    StringReader body(c.body);
    o.wantSHA256 = c.want;
    auto w = writeAtomically(*root, "out", body, o);
    if (c.error.empty()) {
      ASSERT_TRUE(w) << c.body << ": " << w.error().what();
      EXPECT_EQ(slurp(dir / "out"), c.body);
      // The digest is reported even for the row that asked for no check.
      EXPECT_EQ(w->sha256, codec::hex(digest::sha256(c.body)));
    } else {
      ASSERT_FALSE(w) << c.body;
      EXPECT_EQ(w.error().what(), c.error);
      EXPECT_EQ(slurp(dir / "out"), "old");
    }
    // Neither outcome may leave a temporary file behind under the prefix set above.
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out"});
  }
}

}  // namespace
}  // namespace kelvo::files
