// kubectl as the peer of the contexts file: its exec-credential users run
// the real `kelvo auth token`, and kubectl talks HTTPS to the emulator with
// the key that command hands it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/keyring.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/kubeconfig.h"
#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A key store that refuses everything, so keys land in the credentials file
// that the child process reads when it has no Secret Service either.
class RefusingKeyring final : public cli::core::Keyring {
 public:
  Status Delete(const std::string&) override { return fail(newError("no store")); }
  Result<std::string> Get(const std::string&) override { return fail(newError("no store")); }
  Status Set(const std::string&, const std::string&) override { return fail(newError("no store")); }
};

// An HTTPS emulator and a home whose contexts file sign-in could have written.
class SignedInHome : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tls = true;
    o.tokens = {{"k-stored-acme", "alice"}, {"k-from-env", "robot"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "seeded-train"}, {"namespace", "research"}}},
                             {"spec", {{"image", "python:3.12"}}}}));

    // The contexts file as sign-in writes it: "acme" with a stored key and
    // "beta" without one.
    kube::Config c;
    cli::core::setContext(c, "acme", server->baseURL(), cli::core::orgRef{"acme", "key-1"}, "research");
    cli::core::setContext(c, "beta", server->baseURL(), cli::core::orgRef{"beta", ""}, "research");
    c.setCurrentContext("acme");
    configFile = home.path() + "/.kelvo/config";
    ASSERT_TRUE(cli::core::saveConfigFile(configFile, c));
    RefusingKeyring refusing;
    StringWriter warnings;
    ASSERT_TRUE(cli::core::storeKey(cli::core::KeyStore{refusing, home.path() + "/.kelvo/credentials", warnings},
                                    "acme", "k-stored-acme"));

    // The exec users name the bare program, found on PATH.
    std::filesystem::create_symlink(kelvoBinary(), bin.path() + "/kelvo");
  }

  void TearDown() override {
    if (server) server->stop();
  }

  TempDir home;
  TempDir bin;
  std::string configFile;
  std::unique_ptr<emulator::Server> server;
};

class KubectlPeer : public SignedInHome {
 protected:
  void SetUp() override {
    kubectl = findProgram("kubectl");
    if (kubectl.empty()) KELVO_PEER_MISSING("kubectl is not installed");
    SignedInHome::SetUp();
  }

  ProcessResult runKubectl(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    Process::Options o;
    o.args = {"--kubeconfig", configFile};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = baseEnv(home.path(), bin.path(), extra);
    o.env["SSL_CERT_FILE"] = server->caFile();
    Process p(kubectl, o);
    return p.wait();
  }

  // The principals of the journal's requests for Jobs.
  std::vector<std::string> jobPrincipals() {
    std::vector<std::string> out;
    for (const auto& r : server->journal())
      if (r.path.find("/jobs") != std::string::npos) out.push_back(r.principal);
    return out;
  }

  std::string kubectl;
};

TEST_F(KubectlPeer, GetSendsTheStoredKeyOverHTTPS) {
  auto r = runKubectl({"get", "jobs.kelvo.dev", "-o", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto list = nlohmann::json::parse(r.out);
  ASSERT_EQ(list["items"].size(), 1u) << r.out;
  EXPECT_EQ(list["items"][0]["metadata"]["name"], "seeded-train");
  // The key itself never shows on kubectl's streams.
  EXPECT_EQ(r.err.find("k-stored-acme"), std::string::npos) << r.err;

  auto principals = jobPrincipals();
  ASSERT_FALSE(principals.empty());
  for (const auto& p : principals) EXPECT_EQ(p, "alice");
}

TEST_F(KubectlPeer, ContextWithoutAKeyFailsWithOurMessage) {
  auto r = runKubectl({"--context", "beta", "get", "jobs.kelvo.dev"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("no API key for context \"beta\": run `kelvo login`"), std::string::npos) << r.err;
  EXPECT_TRUE(jobPrincipals().empty());
}

TEST_F(KubectlPeer, EnvironmentKeyServesEveryContext) {
  for (const char* context : {"acme", "beta"}) {
    server->clearJournal();
    auto r = runKubectl({"--context", context, "get", "jobs.kelvo.dev", "-o", "name"}, {{"KELVO_API_KEY", "k-from-env"}});
    ASSERT_EQ(r.exitCode, 0) << context << ": " << r.err;
    EXPECT_EQ(r.out, "job.kelvo.dev/seeded-train\n");
    auto principals = jobPrincipals();
    ASSERT_FALSE(principals.empty());
    for (const auto& p : principals) EXPECT_EQ(p, "robot") << context;
  }
}

TEST_F(SignedInHome, TokenCommandPrintsOnlyTheCredential) {
  auto r = runKelvo({"auth", "token", "--context", "acme"}, baseEnv(home.path()));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"k-stored-acme"}})"
            "\n");
  EXPECT_EQ(r.err.find("k-stored-acme"), std::string::npos) << r.err;

  r = runKelvo({"auth", "token", "--context", "beta"}, baseEnv(home.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: no API key for context \"beta\": run `kelvo login`\n");
}

// --org or KELVO_ORG naming no context, with the key from the store, fails
// before any request and changes nothing: the key would be another
// organisation's. With KELVO_API_KEY the key names its organisation itself
// and the command runs in the current context.
TEST_F(SignedInHome, AnOrgSelectorThatNamesNoContextActsNowhere) {
  const std::string known = " matches no context in " + configFile + " (organisations there: \"acme\", \"beta\")\n";
  const std::string fileBefore = testsupport::slurp(configFile);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"--org", "acm", "delete", "job/seeded-train"}, {}, "Error: --org \"acm\"" + known},
      {{"--org", "ACME", "delete", "job/seeded-train"}, {}, "Error: --org \"ACME\"" + known},
      {{"delete", "job/seeded-train"}, {{"KELVO_ORG", "acme-corp"}}, "Error: KELVO_ORG \"acme-corp\"" + known},
      {{"--org", "acm", "auth", "token"}, {}, "Error: --org \"acm\"" + known},
      {{"--org", "acm", "logout"}, {}, "Error: --org \"acm\"" + known},
  };
  for (const auto& c : cases) {
    auto env = baseEnv(home.path(), "", c.env);
    env["SSL_CERT_FILE"] = server->caFile();
    auto r = runKelvo(c.args, env);
    EXPECT_EQ(r.exitCode, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(server->journal().empty()) << c.args.back();
    EXPECT_TRUE(server->get("kelvo.dev/v1", "Job", "research", "seeded-train")) << c.args.back();
    EXPECT_EQ(testsupport::slurp(configFile), fileBefore) << c.args.back();
  }

  auto env = baseEnv(home.path(), "", {{"KELVO_API_KEY", "k-from-env"}});
  env["SSL_CERT_FILE"] = server->caFile();
  auto r = runKelvo({"--org", "acm", "delete", "job/seeded-train"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Job", "research", "seeded-train"));
}

TEST_F(SignedInHome, RejectedKeyEndsWhoamiWithTheServersError) {
  auto env = baseEnv(home.path(), "", {{"KELVO_API_KEY", "k-revoked-secret"}});
  env["SSL_CERT_FILE"] = server->caFile();
  auto r = runKelvo({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error from server (Unauthorized): authentication required: the API key is not valid\n", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.err.find("k-revoked-secret"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kelvo::testing
