/*
 * Checks how storeKey, loadKey and deleteKey divide the work between a keyring and the credentials
 * file, with a keyring in memory whose fault hook makes chosen operations fail. A key goes to the
 * keyring first and to the file only when that fails, with a warning. Loading prefers the
 * keyring's key over the file's. The tests also pin down the file's form, its privacy and what
 * becomes of damaged content.
 */
#include "internal/cli/core/keyring.h"
#include "internal/base/native.h"
#include "internal/json/nlohmann.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/internal/cli/home_support.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::slurp;
using testing::writeFile;
using testsupport::privacyFault;

// A client directory inside a temporary home, not yet created.
struct Fixture {
  // home comes first because the initializers of dir and file read it, and members are initialized
  // in the order of their declaration. Each call of store() makes a new KeyStore, while the
  // keyring's entries and the warnings stay in the fixture.
  TempDir home;
  std::string dir = home.path() + "/.kelvo";
  std::string file = dir + "/credentials";
  MemoryKeyring ring;
  StringWriter errOut;
  KeyStore store() { return KeyStore{ring, file, errOut}; }
};

// Ignores the operation and the name, so as a fault hook it fails every call.
std::optional<Error> unavailable(std::string_view, const std::string&) {
  return newError("The name org.freedesktop.secrets was not provided");
}

TEST(KeyStore, WorkingStoreNeverCreatesTheFile) {
  Fixture f;
  ASSERT_TRUE(storeKey(f.store(), "acme", "k-1"));
  EXPECT_FALSE(fs::exists(f.dir));
  EXPECT_EQ(f.errOut.str(), "");
  auto got = loadKey(f.store(), "acme");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "k-1");
}

TEST(KeyStore, FailedSetFallsBackToFileWithWarning) {
  Fixture f;
  int sets = 0;
  f.ring.fault = [&](std::string_view op, const std::string&) -> std::optional<Error> {
    // Only Set calls are counted, as && stops before sets++ for others. Storing "first" sees 0 and
    // fails over to the file; storing "second" sees 1 and reaches the keyring.
    if (op == "Set" && sets++ == 0) return newError("keyring is locked");
    return std::nullopt;
  };
  ASSERT_TRUE(storeKey(f.store(), "first", "k-first"));
  ASSERT_TRUE(storeKey(f.store(), "second", "k-second"));
  EXPECT_EQ(f.errOut.str(), "warning: keychain unavailable (keyring is locked); storing the key in " +
                                f.file + "\n");
  EXPECT_EQ(slurp(f.file), R"({"first":"k-first"})");
  EXPECT_EQ(f.ring.entries(), (std::map<std::string, std::string>{{"second", "k-second"}}));
  EXPECT_EQ(privacyFault(f.file), "");
  EXPECT_EQ(privacyFault(f.dir), "");
  // The two keys now live in different places: "first" is not in the keyring, so the load goes on
  // to the file.
  EXPECT_EQ(*loadKey(f.store(), "first"), "k-first");
  EXPECT_EQ(*loadKey(f.store(), "second"), "k-second");
}

TEST(KeyStore, FileWritesClearTheCopiesAKilledWriterLeft) {
  Fixture f;
  f.ring.fault = unavailable;
  fs::create_directories(f.dir);
  // Two leftovers differ only in the file they were meant for. A write of the credentials may
  // clear its own, but not one belonging to the config.
  for (const char* name : {"/.credentials.tmp-k1LLed", "/.config.tmp-k1LLed"}) std::ofstream(f.dir + name) << "k-old";
  ASSERT_TRUE(storeKey(f.store(), "acme", "k-a"));
  EXPECT_FALSE(fs::exists(f.dir + "/.credentials.tmp-k1LLed"));
  EXPECT_TRUE(fs::exists(f.dir + "/.config.tmp-k1LLed"));

  std::ofstream(f.dir + "/.credentials.tmp-AGAIN1") << "k-a";
  ASSERT_TRUE(deleteKey(f.store(), "acme"));
  EXPECT_FALSE(fs::exists(f.dir + "/.credentials.tmp-AGAIN1"));
}

TEST(KeyStore, FileIsCompactAndSorted) {
  Fixture f;
  f.ring.fault = unavailable;
  // Stored in the order zeta, alpha, mid, the names come out sorted, and replacing mid later
  // leaves its place unchanged.
  for (auto name : {"zeta", "alpha", "mid"}) ASSERT_TRUE(storeKey(f.store(), name, std::string("k-") + name));
  EXPECT_EQ(slurp(f.file), R"({"alpha":"k-alpha","mid":"k-mid","zeta":"k-zeta"})");
  ASSERT_TRUE(storeKey(f.store(), "mid", "k-new"));
  EXPECT_EQ(slurp(f.file), R"({"alpha":"k-alpha","mid":"k-new","zeta":"k-zeta"})");
}

TEST(KeyStore, StoreKeyWinsOverFile) {
  Fixture f;
  writeFile(f.file, R"({"acme":"from-file"})", 0600);
  ASSERT_TRUE(f.ring.Set("acme", "from-store"));
  EXPECT_EQ(*loadKey(f.store(), "acme"), "from-store");
}

TEST(KeyStore, LoadFailuresAreNoStoredCredential) {
  Fixture f;
  auto missing = loadKey(f.store(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNoStoredCredential()));
  EXPECT_EQ(missing.error().what(), "no stored credential");

  f.ring.fault = unavailable;  // the store's own failure is never shown
  auto failing = loadKey(f.store(), "nobody");
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is(errNoStoredCredential()));
}

TEST(KeyStore, DeleteWithFailingStoreClearsFileEntry) {
  Fixture f;
  writeFile(f.file, R"({"acme":"k-a","beta":"k-b"})", 0600);
  f.ring.fault = unavailable;
  // The keyring fails, but an entry was removed from the file, and that is enough for success.
  ASSERT_TRUE(deleteKey(f.store(), "acme"));
  EXPECT_EQ(slurp(f.file), R"({"beta":"k-b"})");
  auto gone = loadKey(f.store(), "acme");
  EXPECT_FALSE(gone);
}

TEST(KeyStore, DeleteResultWithoutFileEntryIsTheStores) {
  Fixture f;
  EXPECT_TRUE(deleteKey(f.store(), "nowhere"));  // nothing anywhere: success
  f.ring.fault = unavailable;
  // With no entry in the file to remove, the keyring's failure is the result, and no file is made
  // on the way.
  auto d = deleteKey(f.store(), "nowhere");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().what(), "The name org.freedesktop.secrets was not provided");
  EXPECT_FALSE(fs::exists(f.file));
}

TEST(KeyStore, InvalidFileReadsEmptyAndIsReplaced) {
  Fixture f;
  // Content that does not parse counts as no entries, so the next store writes the file anew with
  // just its own key.
  writeFile(f.file, "{not json", 0600);
  f.ring.fault = unavailable;
  EXPECT_FALSE(loadKey(f.store(), "acme"));
  ASSERT_TRUE(storeKey(f.store(), "acme", "k-a"));
  EXPECT_EQ(slurp(f.file), R"({"acme":"k-a"})");
}

TEST(KeyStore, PartlyDecodableFileKeepsTheTexts) {
  TempDir d;
  std::string file = d.path() + "/credentials";
  // The number under "b" is dropped without costing its neighbours; a document that is no object,
  // like the array below, yields nothing.
  writeFile(file, R"({"a":"k-a","b":7,"c":"k-c"})", 0600);
  EXPECT_EQ(readCredentialsFile(file), (std::map<std::string, std::string>{{"a", "k-a"}, {"c", "k-c"}}));
  writeFile(file, R"(["a"])", 0600);
  EXPECT_TRUE(readCredentialsFile(file).empty());
  EXPECT_TRUE(readCredentialsFile(d.path() + "/absent").empty());
}

TEST(KeyStore, WiderFileIsNarrowedOnWrite) {
  Fixture f;
  writeFile(f.file, R"({"old":"k-o"})", 0644);
  f.ring.fault = unavailable;
  // Makes sure the file counts as too open before the write, or the check after it would prove
  // nothing.
  ASSERT_NE(privacyFault(f.file), "");
  ASSERT_TRUE(storeKey(f.store(), "acme", "k-a"));
  EXPECT_EQ(privacyFault(f.file), "");
  EXPECT_EQ(slurp(f.file), R"({"acme":"k-a","old":"k-o"})");

  // Widened again so that the write made by a delete is checked as well.
  chmod(f.file.c_str(), 0666);
  ASSERT_TRUE(deleteKey(f.store(), "old"));
  EXPECT_EQ(privacyFault(f.file), "");
}

TEST(KeyStore, UnwritableFallbackIsReturned) {
  Fixture f;
  // A plain file holds the directory's place, so the fallback fails as well and its error, without
  // the key, is what storeKey returns.
  writeFile(f.dir, "a file where the directory should be", 0600);
  f.ring.fault = unavailable;
  auto s = storeKey(f.store(), "acme", "secret-key-value");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "mkdir " + utf8Of(nativePath(f.dir).lexically_normal()) + ": not a directory");
  EXPECT_EQ(s.error().what().find("secret-key-value"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::cli::core
