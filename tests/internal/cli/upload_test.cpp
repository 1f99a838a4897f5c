/*
 * Checks how a source directory is packed, offered to a blob store and uploaded, and how its size
 * is judged. The Upload fixture builds a small tree and points TMPDIR at an empty directory of its
 * own, so an archive left behind is noticed. An upload first offers the digest to the API, and the
 * bytes follow in a PUT when the store does not hold them yet; the tests read both steps back from
 * the store and the journal. Size limits and header spelling are plain tables without a server.
 */
#include "internal/cli/upload.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/blobs.h"
#include "tests/platform/jobs.h"

namespace kelvo::cli {
namespace {

using core::App, core::usageError, core::getter, core::newGetter;

namespace fs = std::filesystem;

// Compares names with case, so callers pass the spelling that was sent. The "<absent>" marker
// keeps a missing header apart from an empty one.
std::string header(const emulator::BlobPut& put, std::string_view name) {
  for (const auto& [k, v] : put.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    store = &emulator::blobs(*app.server);
    g = newGetter(app.a, app.sess());
    // mkdtemp() overwrites the X characters in place and needs a writable buffer.
    // temp_directory_path() reads TMPDIR, so this has to come before the variable is changed.
    std::string t = (fs::temp_directory_path() / "kelvo-upload-XXXXXX").string();
    root = ::mkdtemp(t.data());
    src = root + "/src";
    tmp = root + "/tmp";
    fs::create_directories(src + "/pkg");
    fs::create_directories(tmp);
    write("train.py", "print('hi')\n");
    write("pkg/util.py", "X = 1\n");
    // The value is copied, since a later setenv() may invalidate the pointer from getenv().
    if (const char* old = std::getenv("TMPDIR")) oldTmp = old;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is restored by unsetting it, because an empty TMPDIR is not the same
    // thing.
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // With an error code remove_all() reports a failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& content) { std::ofstream(src + "/" + rel) << content; }
  bool tmpEmpty() const { return fs::is_empty(tmp); }
  // Reads src at the time of the call, so a test can change the tree or the path between uploads.
  Result<std::string> upload(bool allowLarge = false) {
    return uploadSource(app.a, Context::background(), *g, src, allowLarge);
  }

  testing::EmulatedApp app;
  emulator::BlobStore* store = nullptr;
  std::shared_ptr<getter> g;
  std::string root, src, tmp;
  std::optional<std::string> oldTmp;
};

TEST_F(Upload, FirstUploadPutsTheArchiveAndASecondOnlyOffers) {
  auto d1 = upload();
  ASSERT_TRUE(d1) << d1.error().what();
  ASSERT_EQ(d1->rfind("sha256:", 0), 0u);
  // Seven characters of "sha256:" and 64 hex digits.
  EXPECT_EQ(d1->size(), 7u + 64u);
  auto stored = store->get(*d1);
  ASSERT_TRUE(stored);
  // The digest is over exactly the bytes that were uploaded.
  EXPECT_EQ("sha256:" + emulator::sha256Hex(*stored), *d1);
  ASSERT_EQ(store->puts().size(), 1u);
  EXPECT_EQ(store->puts()[0].status, 200);

  // The same tree again: the store holds it, so nothing is sent.
  auto d2 = upload();
  ASSERT_TRUE(d2) << d2.error().what();
  // Packing must be reproducible: if the archive held anything that varies between runs, the
  // digest would change and the bytes would be sent again.
  EXPECT_EQ(*d2, *d1);
  EXPECT_EQ(store->offers(), 2u);
  EXPECT_EQ(store->puts().size(), 1u);
  EXPECT_TRUE(tmpEmpty());

  // The archive holds the tree.
  std::string out = root + "/out";
  fs::create_directories(out);
  EXPECT_EQ(emulator::extractSource(*stored, out), std::nullopt);
  std::ifstream f(out + "/pkg/util.py");
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "X = 1\n");

  // One changed byte is another source.
  write("pkg/util.py", "X = 2\n");
  // The new content has the same length, so it is the digest that tells the two trees apart.
  auto d3 = upload();
  ASSERT_TRUE(d3);
  EXPECT_NE(*d3, *d1);
}

TEST_F(Upload, OfferCarriesDigestSizeAndTypeAndThePutCarriesNoAPICredentials) {
  // The store may ask for extra headers on the PUT. The client passes on the metadata one but
  // keeps its own Host and Content-Length.
  store->setUploadHeaders({{"x-amz-meta-owner", "alice"}, {"host", "elsewhere.example"}, {"content-length", "1"}});
  auto d = upload();
  ASSERT_TRUE(d) << d.error().what();

  std::vector<emulator::Request> offers;
  for (const auto& r : app.server->journal()) {
    if (r.path == "/blobs/v1/namespaces/default/uploads") offers.push_back(r);
  }
  ASSERT_EQ(offers.size(), 1u);
  auto body = nlohmann::json::parse(offers[0].body);
  // Skips the seven characters of "sha256:"; the offer carries the bare hex digits.
  EXPECT_EQ(body["sha256"], d->substr(7));
  EXPECT_EQ(body["contentType"], "application/gzip");
  ASSERT_TRUE(body["size"].is_number_unsigned());

  auto puts = store->puts();
  ASSERT_EQ(puts.size(), 1u);
  const auto& put = puts[0];
  EXPECT_EQ(put.bytes, body["size"].get<std::size_t>());
  EXPECT_EQ(header(put, "Content-Length"), std::to_string(put.bytes));
  EXPECT_EQ(header(put, "Content-Type"), "application/gzip");
  EXPECT_EQ(header(put, "X-Amz-Meta-Owner"), "alice");
  // The PUT goes out without the API key, and its length is declared up front with no chunked
  // encoding.
  EXPECT_EQ(header(put, "Authorization"), "<absent>");
  EXPECT_EQ(header(put, "Transfer-Encoding"), "<absent>");
  EXPECT_EQ(header(put, "User-Agent").find("kelvo"), std::string::npos);
  EXPECT_NE(header(put, "Host"), "elsewhere.example");
}

TEST_F(Upload, RefusedPutNamesTheStatusAndLeavesNoFile) {
  store->failPuts(403);
  auto d = upload();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), "upload source: 403 Forbidden");
  // The temporary archive is removed on the failure path as well.
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Upload, HeaderThatWouldAddLinesIsRefusedWithoutEchoingIt) {
  store->setUploadHeaders({{"x-sig", "abc\r\nX-Injected: 1"}});
  auto d = upload();
  ASSERT_FALSE(d);
  // The message gives the header's name in canonical spelling but not its value, and the check
  // comes before any PUT.
  EXPECT_EQ(d.error().what(), "upload source: invalid header field \"X-Sig\"");
  EXPECT_TRUE(store->puts().empty());
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(Upload, RefusedOfferIsTheServersError) {
  // The fault answers the offer itself. The server's message comes through unchanged, without the
  // "upload source:" prefix that a refused PUT gets.
  app.server->addFault(emulator::Fault::respond(
      "POST", "/blobs/", 403, emulator::statusBody(403, "Forbidden", "uploads are disabled for this project")));
  auto d = upload();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), "uploads are disabled for this project");
  EXPECT_TRUE(store->puts().empty());
}

TEST_F(Upload, UnreadableDirectoryIsAPackingError) {
  // The fixture's src is redirected to a path that was not created, so packing fails before
  // anything is offered.
  src = root + "/missing";
  auto d = upload();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what().rfind("pack source: ", 0), 0u) << d.error().what();
  EXPECT_TRUE(tmpEmpty());
}

// Two separate rules: content above 100 MiB draws a warning, and a compressed size above 500 MiB
// (524288000 bytes) is refused unless allowLarge is set. Both thresholds are exclusive. Sizes are
// cut to whole MiB, so one byte under 2049 MiB prints 2048. The last row triggers both rules at
// once.
TEST(SourceSize, WarningAndLimit) {
  const std::uint64_t MiB = 1048576;
  struct Case {
    std::uint64_t content, compressed;
    bool allowLarge;
    std::string err;    // standard error
    std::string fails;  // the usage error, or empty
  } cases[] = {
      {100 * MiB, 1, false, "", ""},
      {100 * MiB + 1, 1, false,
       "warning: uploading 100 MiB of source; add patterns to .kelvoignore or use --no-source\n", ""},
      {2049 * MiB - 1, 1, false,
       "warning: uploading 2048 MiB of source; add patterns to .kelvoignore or use --no-source\n", ""},
      {1, 524288000, false, "", ""},
      {1, 524288001, false, "",
       "source is 500 MiB compressed (limit 500 MiB): use .kelvoignore, --no-source or --allow-large-source"},
      {1, 700 * MiB, true, "", ""},
      {600 * MiB, 600 * MiB, false,
       "warning: uploading 600 MiB of source; add patterns to .kelvoignore or use --no-source\n",
       "source is 600 MiB compressed (limit 500 MiB): use .kelvoignore, --no-source or --allow-large-source"},
  };
  for (const auto& c : cases) {
    App a;
    auto err = std::make_shared<StringWriter>();
    a.Streams.ErrOut = err;
    Status st = checkSourceSize(a, c.content, c.compressed, c.allowLarge);
    EXPECT_EQ(err->str(), c.err) << c.content << " " << c.compressed;
    if (c.fails.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.fails);
      // The refusal must be of the usageError type, not just carry the right text.
      EXPECT_NE(st.error().as<usageError>(), nullptr);
    }
  }
}

// The first letter and those after a hyphen become upper case, the rest lower. An underscore does
// not start a new word, so a_b gives A_b, and a name with a space is returned untouched.
TEST(CanonicalHeaderKey, GoSpelling) {
  std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"}, {"X-AMZ-DATE", "X-Amz-Date"}, {"x-amz-meta-a", "X-Amz-Meta-A"},
      {"etag", "Etag"}, {"bad key", "bad key"}, {"", ""}, {"a_b", "A_b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(transport::canonicalHeaderKey(in), want) << in;
}

}  // namespace
}  // namespace kelvo::cli
