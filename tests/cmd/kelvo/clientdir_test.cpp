// The client directory through the real binary: every directory under
// ~/.kelvo is 0700 and every file 0600 whatever the umask, also when they
// existed wider; parallel changes of the contexts file and of the
// credentials file all survive, each made under the file's lock.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/core/contexts.h"
#include "internal/cli/core/keyring.h"
#include "internal/kube/kubeconfig.h"
#include "process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/emulator.h"
#include "tests/support/files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

using kelvo::testsupport::modeOf;

class ClientDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    for (int i = 0; i < kOrgs; ++i) o.tokens.push_back({"k-" + std::to_string(i), "u" + std::to_string(i)});
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    emulator::AuthOptions ao;
    for (int i = 0; i < kOrgs; ++i) {
      emulator::Identity id;
      id.user = "u" + std::to_string(i);
      id.org = "org-" + std::to_string(i);
      id.orgName = "Org " + std::to_string(i);
      ao.identities[id.user] = id;
    }
    auth = emulator::installAuth(*server, ao);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("KELVO_API_URL", server->baseURL());
    // No session bus: keys land in the credentials file.
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
    return baseEnv(home.path(), "", extra);
  }
  // Runs kelvo under the given umask.
  ProcessResult runMasked(const std::string& mask, const std::vector<std::string>& args,
                          std::map<std::string, std::string> extra = {}, const std::string& stdinData = "") {
    Process::Options o;
    o.args = {"-c", "umask " + mask + "; exec \"$0\" \"$@\"", kelvoBinary()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env(std::move(extra));
    o.stdinData = stdinData;
    Process p("/bin/sh", o);
    return p.wait();
  }
  // Every directory and file below the client directory, with its mode.
  std::vector<std::pair<std::string, unsigned>> tree() const {
    std::vector<std::pair<std::string, unsigned>> out{{".kelvo", modeOf(dir())}};
    for (const auto& e : fs::recursive_directory_iterator(dir()))
      out.emplace_back(fs::relative(e.path(), home.path()).string(), modeOf(e.path().string()));
    return out;
  }
  std::string dir() const { return home.path() + "/.kelvo"; }

  static constexpr int kOrgs = 12;
  TempDir home;
  std::unique_ptr<emulator::Server> server;
  std::optional<emulator::Auth> auth;
};

TEST_F(ClientDirectory, PrivateWhateverTheUmaskAndTightenedWhenWider) {
  for (const char* mask : {"000", "022"}) {
    fs::remove_all(dir());
    // A client directory another user could write to, as an older client or
    // a careless copy leaves it.
    fs::create_directories(dir() + "/cache");
    fs::permissions(dir(), fs::perms(0777));
    fs::permissions(dir() + "/cache", fs::perms(0777));
    ProcessResult login = runMasked(mask, {"login", "--with-token"}, {}, "k-1\n");
    ASSERT_EQ(login.exitCode, 0) << mask << ": " << login.err;
    ProcessResult get = runMasked(mask, {"get", "jobs"}, {{"KELVO_API_KEY", "k-1"}});
    ASSERT_EQ(get.exitCode, 0) << mask << ": " << get.err;
    ASSERT_TRUE(fs::exists(dir() + "/config"));
    ASSERT_TRUE(fs::exists(dir() + "/credentials"));
    ASSERT_TRUE(fs::exists(dir() + "/cache/http"));
    for (const auto& [path, mode] : tree()) {
      bool isDir = fs::is_directory(home.path() + "/" + path);
      EXPECT_EQ(mode, isDir ? 0700u : 0600u) << mask << " " << path;
    }
  }
}

// Fifty processes change fifty contexts at once: every change is kept, and
// no lock file is left behind.
TEST_F(ClientDirectory, ParallelSetContextKeepsEveryChange) {
  constexpr int kContexts = 50;
  kube::Config c;
  for (int i = 0; i < kContexts; ++i) {
    std::string n = "c" + std::to_string(i);
    cli::core::setContext(c, n, server->baseURL(), cli::core::orgRef{n, ""}, "default");
  }
  ASSERT_TRUE(cli::core::saveConfigFile(dir() + "/config", c));
  std::vector<std::unique_ptr<Process>> procs;
  for (int i = 0; i < kContexts; ++i) {
    std::string n = std::to_string(i);
    procs.push_back(std::make_unique<Process>(
        kelvoBinary(), Process::Options{.args = {"config", "set-context", "c" + n, "--project", "p" + n}, .env = env()}));
  }
  for (int i = 0; i < kContexts; ++i) {
    ProcessResult r = procs[i]->wait();
    EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
    EXPECT_EQ(r.out, "Context \"c" + std::to_string(i) + "\" modified.\n");
  }
  auto after = cli::core::loadConfigFile(dir() + "/config");
  ASSERT_TRUE(after) << after.error().what();
  for (int i = 0; i < kContexts; ++i) {
    auto ctx = after->context("c" + std::to_string(i));
    ASSERT_TRUE(ctx) << i;
    EXPECT_EQ(ctx->namespace_, "p" + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(dir() + "/config.lock"));
}

// Parallel token sign-ins, each into its own organisation, with the keys in
// the credentials file: every key and every context survives.
TEST_F(ClientDirectory, ParallelSignInsKeepEveryKeyAndContext) {
  std::vector<std::unique_ptr<Process>> procs;
  for (int i = 0; i < kOrgs; ++i) {
    procs.push_back(std::make_unique<Process>(
        kelvoBinary(),
        Process::Options{.args = {"login", "--with-token"}, .env = env(), .stdinData = "k-" + std::to_string(i) + "\n"}));
  }
  for (int i = 0; i < kOrgs; ++i) {
    ProcessResult r = procs[i]->wait();
    EXPECT_EQ(r.exitCode, 0) << i << ": " << r.err;
  }
  auto keys = cli::core::readCredentialsFile(dir() + "/credentials");
  auto cfg = cli::core::loadConfigFile(dir() + "/config");
  ASSERT_TRUE(cfg) << cfg.error().what();
  for (int i = 0; i < kOrgs; ++i) {
    std::string name = "org-" + std::to_string(i);
    EXPECT_EQ(keys[name], "k-" + std::to_string(i)) << name;
    EXPECT_TRUE(cfg->context(name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir() + "/config.lock"));
  EXPECT_FALSE(fs::exists(dir() + "/credentials.lock"));
}

}  // namespace
}  // namespace kelvo::testing
