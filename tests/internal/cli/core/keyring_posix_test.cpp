// The Secret Service of Linux desktops (libsecret) behind OSKeyring.
#include "internal/cli/core/keyring.h"
#include "internal/json/nlohmann.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/internal/cli/home_support.h"
#include "tests/support/support.h"

namespace kelvo::cli::core {
namespace {

namespace fs = std::filesystem;
using testing::Shell;
using testing::TempDir;
using testing::modeOf;
using testing::runShell;
using testing::slurp;
using testing::writeFile;

// The ring is given a library name the loader cannot find, so each of its calls fails with the
// loader's own text. The KeyStore built on it must still work through the file alone.
TEST(OSKeyring, AMissingSecretServiceLibraryFallsBackToTheFile) {
  TempDir home;
  std::string file = home.path() + "/.kelvo/credentials";
  OSKeyring ring("libkelvo-absent-secret.so.0");
  const std::string why =
      "the Secret Service library is not available: libkelvo-absent-secret.so.0: cannot open shared object file: "
      "No such file or directory";
  auto got = ring.Get("acme");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), why);
  // A store that cannot be reached must not look like a store without the key: only the latter is
  // errNoStoredCredential.
  EXPECT_FALSE(got.error().is(errNoStoredCredential()));
  EXPECT_EQ(ring.Delete("acme").error().what(), why);

  StringWriter errOut;
  KeyStore s{ring, file, errOut};
  ASSERT_TRUE(storeKey(s, "acme", "k-a"));
  EXPECT_EQ(errOut.str(), "warning: keychain unavailable (" + why + "); storing the key in " + file + "\n");
  EXPECT_EQ(slurp(file), R"({"acme":"k-a"})");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(*loadKey(s, "acme"), "k-a");
  // The ring's Delete fails here too, yet deleteKey succeeds because the file held the entry and
  // it was removed there.
  ASSERT_TRUE(deleteKey(s, "acme"));
  EXPECT_FALSE(loadKey(s, "acme"));
}

// --- the real Secret Service (gnome-keyring under a private session bus) ---

bool haveTools() {
  // "command -v" exits with a status other than 0 for a name the shell cannot find. Its output is
  // dropped, since only the status counts, and one missing tool is enough for false.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
  }
  return true;
}

std::string selfPath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero and returns the length, or -1 on failure, so the buffer is
  // cut to that length and a failure gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

using testsupport::shellQuote;

// An unset variable reads as "", which is none of the modes, so the SecretServiceInside tests skip
// themselves when the binary is run without an outer test.
const char* mode() {
  const char* m = std::getenv("KELVO_TEST_SECRET_SERVICE");
  return m == nullptr ? "" : m;
}

// The inner tests each outer test runs: a run where every one of them
// skipped exits with 0 too, so each must be reported run to completion.
const std::vector<std::string> kUnlockedTests = {"StoreIsVisibleToSecretTool", "KeyOperationsKeepTheFileAway"};
const std::vector<std::string> kFailingStoreTests = {"UnavailableStoreFallsBackToFile"};

// Joins full test names with ":" as gtest's filter expects: {"A", "B"} gives
// "SecretServiceInside.A:SecretServiceInside.B".
std::string innerFilter(const std::vector<std::string>& tests) {
  std::string f;
  for (const auto& t : tests) f += (f.empty() ? "SecretServiceInside." : ":SecretServiceInside.") + t;
  return f;
}

// Checks gtest's JSON report: every test of `want` ran and completed, and
// nothing else ran.
void expectCompleted(const std::string& reportPath, const std::vector<std::string>& want) {
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // object, so the assertion below reports it instead of a throw ending the test.
  auto report = nlohmann::json::parse(slurp(reportPath), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no test report at " << reportPath;
  std::vector<std::string> completed;
  for (const auto& suite : report.value("testsuites", nlohmann::json::array())) {
    for (const auto& t : suite.value("testsuite", nlohmann::json::array())) {
      std::string name = t.value("name", "");
      EXPECT_EQ(t.value("result", ""), "COMPLETED") << name << " did not run";
      if (t.value("result", "") == "COMPLETED") completed.push_back(name);
    }
  }
  // The comparison is by order as well as by name, so the lists of inner tests must follow the
  // order in which the tests are defined.
  EXPECT_EQ(completed, want);
}

// Runs this binary's SecretServiceInside tests of one mode under a private
// session bus and a temporary home; `start` is the shell line that prepares
// the keyring.
void runInside(const std::string& modeName, const std::string& start, const std::vector<std::string>& tests) {
  if (!haveTools()) KELVO_PEER_MISSING("dbus-run-session, gnome-keyring-daemon or secret-tool missing");
  TempDir home;
  std::string report = home.path() + "/report.json";
  // "$0" is the path of this binary, passed after the script of sh -c, and exec makes its exit
  // status that of the whole command. The report's path is quoted for the inner shell here, then
  // once more with the whole script for the outer one.
  std::string inner = start + "; exec \"$0\" --gtest_filter='" + innerFilter(tests) +
                      "' --gtest_brief=1 --gtest_output=json:" + shellQuote(report);
  // The home and the XDG directories all lie in the temporary home, which keeps the user's own
  // keyring out of the test. Without a display no prompter can open a window, and the timeout ends
  // a run that waits for one anyway.
  std::string cmd = "cd " + shellQuote(home.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY HOME=" +
                    shellQuote(home.path()) + " XDG_RUNTIME_DIR=" + shellQuote(home.path()) +
                    " XDG_DATA_HOME=" + shellQuote(home.path() + "/.local/share") +
                    " KELVO_TEST_SECRET_SERVICE=" + modeName +
                    " timeout 120 dbus-run-session -- sh -c " + shellQuote(inner) + " " +
                    shellQuote(selfPath());
  Shell r = runShell(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  expectCompleted(report, tests);
}

TEST(SecretService, UnlockedKeyring) {
  // The daemon reads the password from standard input up to its end; printf adds no newline that
  // would become part of it.
  runInside("unlocked", "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null",
            kUnlockedTests);
}

TEST(SecretService, LockedKeyringWithoutPrompter) {
  // Started without a password, the daemon has no unlocked keyring to offer, and with no display
  // nobody can be asked for one, so storing fails.
  runInside("locked", "gnome-keyring-daemon --components=secrets --start >/dev/null", kFailingStoreTests);
}

TEST(SecretService, NoSessionBus) {
  if (!haveTools()) KELVO_PEER_MISSING("secret-tool missing");
  TempDir home;
  std::string report = home.path() + "/report.json";
  // The bus address names a socket that does not exist in the temporary home, so connecting fails
  // at once. This run needs no dbus-run-session and starts the binary directly.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + shellQuote(home.path()) +
                    " XDG_RUNTIME_DIR=" + shellQuote(home.path()) +
                    " DBUS_SESSION_BUS_ADDRESS=unix:path=" + shellQuote(home.path() + "/no-bus") +
                    " KELVO_TEST_SECRET_SERVICE=nobus timeout 120 " + shellQuote(selfPath()) +
                    " --gtest_filter='" + innerFilter(kFailingStoreTests) +
                    "' --gtest_brief=1 --gtest_output=json:" + shellQuote(report);
  Shell r = runShell(cmd);
  EXPECT_EQ(r.status, 0) << r.output;
  expectCompleted(report, kFailingStoreTests);
}

// A failure becomes text such as "<exit 1>", so one comparison tells a missing entry from an empty
// secret.
std::string secretTool(const std::string& args) {
  Shell r = runShell("secret-tool " + args);
  return r.status == 0 ? r.output : "<exit " + std::to_string(r.status) + ">";
}

TEST(SecretServiceInside, StoreIsVisibleToSecretTool) {
  if (std::string(mode()) != "unlocked") GTEST_SKIP() << "runs under SecretService.UnlockedKeyring";
  OSKeyring ring;
  ASSERT_TRUE(ring.Set("acme", "key-from-kelvo"));
  EXPECT_EQ(secretTool("lookup service kelvo account acme"), "key-from-kelvo");
  // A second Set under the same account must replace the secret, not add another entry beside it.
  ASSERT_TRUE(ring.Set("acme", "key-replaced"));
  EXPECT_EQ(secretTool("lookup service kelvo account acme"), "key-replaced");

  // The entry is made with a label of its own: Get has to find it by the service and account
  // attributes.
  ASSERT_EQ(runShell("printf key-from-tool | secret-tool store --label t service kelvo account beta").status, 0);
  auto got = ring.Get("beta");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "key-from-tool");

  auto missing = ring.Get("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNoStoredCredential()));

  // Another service's entry for the same account is not ours.
  ASSERT_EQ(runShell("printf other | secret-tool store --label o service other account gamma").status, 0);
  EXPECT_FALSE(ring.Get("gamma"));

  ASSERT_TRUE(ring.Delete("acme"));
  // secret-tool exits with 1 when no entry matches, which shows that the entry itself is gone and
  // not just hidden from the ring.
  EXPECT_EQ(secretTool("lookup service kelvo account acme"), "<exit 1>");
  EXPECT_TRUE(ring.Delete("acme"));  // already gone
  EXPECT_EQ(secretTool("lookup service other account gamma"), "other");
}

TEST(SecretServiceInside, KeyOperationsKeepTheFileAway) {
  if (std::string(mode()) != "unlocked") GTEST_SKIP() << "runs under SecretService.UnlockedKeyring";
  OSKeyring ring;
  StringWriter errOut;
  // HOME is the temporary home set by runInside. It must be set, as a std::string cannot be made
  // from a null pointer; the skip above keeps other runs from getting here.
  std::string dir = std::string(std::getenv("HOME")) + "/.kelvo";
  KeyStore s{ring, dir + "/credentials", errOut};
  ASSERT_TRUE(storeKey(s, "yes", "k-yes"));
  EXPECT_EQ(*loadKey(s, "yes"), "k-yes");
  EXPECT_EQ(secretTool("lookup service kelvo account yes"), "k-yes");
  ASSERT_TRUE(deleteKey(s, "yes"));
  EXPECT_FALSE(loadKey(s, "yes"));
  // The whole directory must be absent: neither storing, loading nor deleting may create it while
  // the store works.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(errOut.str(), "");
}

TEST(SecretServiceInside, UnavailableStoreFallsBackToFile) {
  std::string m = mode();
  if (m != "locked" && m != "nobus") GTEST_SKIP() << "runs under the failing-store tests";
  OSKeyring ring;
  // The error's wording depends on why the store fails, so it is taken from a direct call and then
  // expected inside the warning. It must not contain the key.
  auto direct = ring.Set("acme", "k-a");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().what().find("k-a"), std::string::npos);

  StringWriter errOut;
  std::string dir = std::string(std::getenv("HOME")) + "/.kelvo";
  std::string file = dir + "/credentials";
  // The file starts out readable by others and with an entry of its own, so the fallback has to
  // narrow its mode to 0600 and keep "old" while adding "acme".
  writeFile(file, R"({"old":"k-o"})", 0644);
  KeyStore s{ring, file, errOut};
  ASSERT_TRUE(storeKey(s, "acme", "k-a"));
  EXPECT_EQ(errOut.str(), "warning: keychain unavailable (" + direct.error().what() +
                              "); storing the key in " + file + "\n");
  EXPECT_EQ(slurp(file), R"({"acme":"k-a","old":"k-o"})");
  EXPECT_EQ(modeOf(file), 0600u);
  auto got = loadKey(s, "acme");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "k-a");
  ASSERT_TRUE(deleteKey(s, "acme"));
  // Only the named entry goes; the file stays with the rest.
  EXPECT_EQ(slurp(file), R"({"old":"k-o"})");
}

}  // namespace
}  // namespace kelvo::cli::core
