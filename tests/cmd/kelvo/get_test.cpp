// get and wait as the real binary: kubectl against the same emulator prints
// the same bytes, and Ctrl+C ends a waiting command with 130 and no message.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"
#include "tests/support/kubectl.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

class GetProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tls = true;
    o.tokens = {{"peer-key", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
  }
  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), "",
                   {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}, {"SSL_CERT_FILE", server->caFile()}});
  }
  void putJob(const std::string& name, const std::string& phase) {
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             // An old creation time keeps the AGE column the same between
                             // the two clients' requests, however slow the machine.
                             {"metadata", {{"name", name}, {"namespace", "default"},
                                           {"creationTimestamp", "2026-01-01T00:00:00Z"},
                                           {"labels", {{"team", "nlp"}}}}},
                             {"spec", {{"image", "python:3.12"}, {"note", "a <b> & \"c\"\nline"}}},
                             {"status", {{"phase", phase}, {"ratio", 0.5}}}}));
  }
  // The shell words that run `kubectl get ` against the emulator with the
  // same key, through a kubeconfig of its own.
  std::string kubectlGet() {
    std::string kubeconfig = peerKubeconfig(*server, home);
    return "HOME=" + home.path() + " SSL_CERT_FILE=" + server->caFile() + " timeout 120 kubectl --kubeconfig " +
           kubeconfig + " get ";
  }
  std::unique_ptr<emulator::Server> server;
  TempDir home;
};

TEST_F(GetProcess, PrintsTheSameBytesAsKubectl) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  putJob("a", "Running");
  putJob("b", "Succeeded");
  std::string kubectl = kubectlGet();
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"jobs", "-o", "json"}},
      {{"job", "a", "-o", "json"}},
      {{"jobs", "-o", "yaml"}},
      {{"job", "b", "-o", "yaml"}},
      {{"jobs", "-o", "name"}},
      {{"job", "a", "-o", "jsonpath={.metadata.name} {.spec.note} {.status}"}},
      {{"job", "a"}},
      {{"job", "a", "--show-labels"}},
  };
  for (const auto& c : cases) {
    std::string words;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      // kubectl names the kind with its group; the rest is the same.
      std::string w = i == 0 ? c.args[0] + ".kelvo.dev" : c.args[i];
      words += " '" + w + "'";
    }
    auto [rc, want] = testsupport::runShell(kubectl + words + " 2>&1");
    ASSERT_EQ(rc, 0) << want;
    // kubectl's List carries an empty list metadata that ours leaves out;
    // everything else must be the same.
    for (const std::string tail : {",\n    \"metadata\": {\n        \"resourceVersion\": \"\"\n    }\n}\n",
                                   "metadata:\n  resourceVersion: \"\"\n"}) {
      if (want.size() > tail.size() && want.ends_with(tail)) {
        want.resize(want.size() - tail.size());
        if (tail[0] == ',') want += "\n}\n";
      }
    }
    auto got = runKelvo([&] {
      std::vector<std::string> a{"get"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), env());
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, want) << words;
  }
}

// Several named objects of one kind, a selector the server refuses and a kind
// it does not have: kubectl's table and messages (its stderr prefixes
// "error: " where ours says "Error: ", and ours adds the request id).
TEST_F(GetProcess, NamedObjectsAndListingErrorsAsKubectlHasThem) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  putJob("a", "Running");
  putJob("a-much-longer-name", "Succeeded");
  std::string kubectl = kubectlGet();
  struct Case {
    std::vector<std::string> ours, theirs;
    bool fails;
  } cases[] = {
      {{"job/a", "job/a-much-longer-name"}, {"job.kelvo.dev/a", "job.kelvo.dev/a-much-longer-name"}, false},
      {{"jobs", "a", "a-much-longer-name"}, {"jobs.kelvo.dev", "a", "a-much-longer-name"}, false},
      {{"jobs", "-l", "a b"}, {"jobs.kelvo.dev", "-l", "a b"}, true},
      {{"jobs", "-l", "a b", "--field-selector", "x=y"}, {"jobs.kelvo.dev", "-l", "a b", "--field-selector", "x=y"},
       true},
      {{"Foos.kelvo.dev"}, {"Foos.kelvo.dev"}, true},
      {{"foos.v1.kelvo.dev"}, {"foos.v1.kelvo.dev"}, true},
  };
  auto firstLineAfterPrefix = [](std::string text) {
    text = text.substr(0, text.find('\n'));
    for (std::string_view prefix : {"error: ", "Error: "}) {
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
    }
    return text;
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.theirs) words += " '" + w + "'";
    auto [rc, want] = testsupport::runShell(kubectl + words + (c.fails ? " 2>&1 >/dev/null | grep -v '^E[0-9]'" : " 2>/dev/null"));
    auto got = runKelvo([&] {
      std::vector<std::string> a{"get"};
      a.insert(a.end(), c.ours.begin(), c.ours.end());
      return a;
    }(), env());
    if (!c.fails) {
      ASSERT_EQ(rc, 0) << words;
      EXPECT_EQ(got.exitCode, 0) << got.err;
      EXPECT_EQ(got.out, want) << words;
      continue;
    }
    EXPECT_EQ(got.exitCode, 1) << words;
    EXPECT_EQ(got.out, "") << words;
    EXPECT_EQ(firstLineAfterPrefix(got.err), firstLineAfterPrefix(want)) << words;
  }
}

// get -f - reads the objects to show from standard input, as apply and
// delete do and as kubectl get does, and prints what kubectl prints.
TEST_F(GetProcess, ReadsTheObjectsOfStandardInputAsKubectlDoes) {
  if (!testsupport::haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  putJob("a", "Running");
  putJob("b", "Succeeded");
  const std::string manifests = "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: b\n---\n"
                                "{\"apiVersion\": \"kelvo.dev/v1\", \"kind\": \"Job\", \"metadata\": {\"name\": \"a\"}}\n";
  std::string manifestFile = home.write("manifests.yaml", manifests);
  std::string kubectl = kubectlGet() + "-f - <" + manifestFile;
  const std::vector<std::string> cases[] = {{}, {"-o", "name"}, {"--no-headers", "-o", "wide"}};
  for (const auto& args : cases) {
    std::string words;
    for (const auto& w : args) words += " '" + w + "'";
    auto [rc, want] = testsupport::runShell(kubectl + words + " 2>&1");
    ASSERT_EQ(rc, 0) << want;
    std::vector<std::string> ours{"get", "-f", "-"};
    ours.insert(ours.end(), args.begin(), args.end());
    auto got = runKelvo(ours, env(), manifests);
    EXPECT_EQ(got.exitCode, 0) << got.err;
    EXPECT_EQ(got.out, want) << words;
  }
}

TEST_F(GetProcess, CtrlCWhileWaitingExits130Silently) {
  putJob("a", "Running");
  const std::vector<std::vector<std::string>> commands = {
      {"wait", "job/a", "--for=condition=Ready"},
      {"get", "jobs", "-w", "-o", "name"},
  };
  for (const auto& args : commands) {
    server->clearJournal();
    Process p(kelvoBinary(), {args, env()});
    bool opened = false;
    for (int i = 0; i < 1000 && !opened; ++i) {
      for (auto& r : server->journal()) opened = opened || r.queryValue("watch") == "true";
      if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(opened) << args[0];
    p.signal(SIGINT);
    auto r = p.wait();
    EXPECT_TRUE(r.exited) << args[0];
    EXPECT_EQ(r.exitCode, 130) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.out, args[0] == "get" ? "job.kelvo.dev/a\n" : "") << args[0];
  }
}

TEST_F(GetProcess, WaitTimesOutWith124) {
  putJob("a", "Running");
  auto r = runKelvo({"wait", "job/a", "--for=jsonpath={.status.phase}=Done", "--timeout", "1s"}, env());
  EXPECT_EQ(r.exitCode, 124);
  EXPECT_EQ(r.err, "Error: timed out waiting for job/a\n");
}

// A server whose certificate has expired: the refusal names the cause with
// its acronym as the verifier wrote it.
TEST(GetRefused, AnExpiredCertificateIsNamed) {
  emulator::Options o;
  o.tls = true;
  o.certificateFlaw = emulator::CertificateFlaw::kExpired;
  o.tokens = {{"peer-key", "alice"}};
  auto server = emulator::Server::start(o);
  ASSERT_TRUE(server) << server.error().what();
  TempDir home;
  auto r = runKelvo({"get", "jobs"}, baseEnv(home.path(), "",
                                             {{"KELVO_API_URL", (*server)->baseURL()},
                                              {"KELVO_API_KEY", "peer-key"},
                                              {"SSL_CERT_FILE", (*server)->caFile()}}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(": tls: failed to verify certificate: SSL certificate problem: certificate has expired\n"),
            std::string::npos)
      << r.err;
  (*server)->stop();
}

}  // namespace
}  // namespace kelvo::testing
