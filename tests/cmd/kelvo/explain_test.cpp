// explain as the real binary against the emulator's OpenAPI document: kubectl
// explain reading the same document prints the same bytes.
#include <stdio.h>
#include <sys/wait.h>

#include <future>

#include <gtest/gtest.h>

#include "process_support.h"
#include "tests/platform/emulator.h"
#include "tests/platform/openapi.h"
#include "tests/support/kubectl.h"

namespace kelvo::testing {
namespace {

TEST(ExplainProcess, PrintsTheSameBytesAsKubectl) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  emulator::Options o;
  o.tls = true;
  o.tokens = {{"peer-key", "alice"}};
  auto s = emulator::Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  auto& server = *s;
  emulator::installOpenAPI(*server);
  TempDir home;
  std::string kubeconfig = peerKubeconfig(*server, home);
  std::string kubectl = "HOME=" + home.path() + " SSL_CERT_FILE=" + server->caFile() +
                        " timeout 120 kubectl --kubeconfig " + kubeconfig + " explain";
  auto env = baseEnv(home.path(), "",
                     {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"},
                      {"SSL_CERT_FILE", server->caFile()}});
  // The kind, nested objects, arrays of objects and of scalars, maps of
  // references and of arrays, enums in and out of the description,
  // required marks, a recursive type and a field path that runs through it.
  const std::vector<std::vector<std::string>> cases = {
      {"jobs"},
      {"jobs", "--recursive"},
      {"job.spec"},
      {"job.spec", "--recursive"},
      {"job.spec.resources.gpu"},
      {"job.spec.interruptible"},
      {"job.spec.env"},
      {"job.spec.secretMounts"},
      {"job.spec.labels"},
      {"job.spec.hooks", "--recursive"},
      {"job.spec.hooks.then.otherwise", "--recursive"},
      {"job.spec.resources.regions"},
      {"job.spec.resources.shm"},
      {"job.status.phase"},
      {"job.status.conditions", "--recursive"},
      {"job.metadata.creationTimestamp"},
      {"sandbox.spec", "--recursive"},
      {"sandbox.spec.ports"},
      {"sandbox.spec.notes"},
      {"workspace", "--recursive"},
  };
  // kubectl starts slowly: all of its runs go at once.
  std::vector<std::future<testsupport::ShellResult>> theirs;
  for (const auto& args : cases) {
    std::string words;
    for (const auto& w : args) words += " '" + w + "'";
    theirs.push_back(std::async(std::launch::async, testsupport::runShell, kubectl + words));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& args = cases[i];
    std::string words;
    for (const auto& w : args) words += " '" + w + "'";
    auto [rc, want] = theirs[i].get();
    ASSERT_EQ(rc, 0) << words;
    std::vector<std::string> ours{"explain"};
    ours.insert(ours.end(), args.begin(), args.end());
    auto got = runKelvo(ours, env);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, want) << words;
  }
  // A field the schema lacks: the same heading on stdout, the same message.
  auto [rc, want] = testsupport::runShell(kubectl + " job.spec.nosuch 2>&1");
  EXPECT_NE(rc, 0);
  auto got = runKelvo({"explain", "job.spec.nosuch"}, env);
  EXPECT_EQ(got.exitCode, 1);
  ASSERT_TRUE(want.starts_with(got.out)) << want;
  EXPECT_EQ(want.substr(got.out.size()), "error: field \"nosuch\" does not exist\n");
  EXPECT_EQ(got.err, "Error: field \"nosuch\" does not exist\n");
}

}  // namespace
}  // namespace kelvo::testing
