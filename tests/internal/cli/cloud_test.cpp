#include "internal/cli/cloud.h"
#include "internal/json/nlohmann.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/cli/login.h"
#include "internal/cli/secret.h"
#include "internal/codec/base64.h"
#include "internal/providers/kubernetes/kubeconfig.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/capacity.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;

json account(const std::string& name, json spec) {
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", "CloudAccount"}, {"metadata", {{"name", name}}}, {"spec", std::move(spec)}};
}

const std::string kSAToken =
    codec::base64URL(R"({"alg":"RS256"})") + "." + codec::base64URL(R"({"sub":"system:serviceaccount:kelvo:kelvo-agent"})") + ".c2ln";

std::string kubeconfigText(const std::string& server = "https://10.0.0.1:6443/") {
  return "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
         "clusters:\n- name: k\n  cluster: {server: '" + server + "', certificate-authority-data: Q0E=}\n"
         "- name: other\n  cluster: {server: 'https://other', certificate-authority: /home/me/ca.crt}\n"
         "users:\n- name: u\n  user: {token: " + kSAToken + "}\n- name: me\n  user: {exec: {command: login}}\n";
}

// An App on the emulator with the capacity routes and a kubeconfig file.
struct CloudApp : EmulatedApp {
  CloudApp() : cap(emulator::capacity(*server)) {
    kubeconfig = home + "/kelvo.kubeconfig";
    std::ofstream(kubeconfig) << kubeconfigText();
  }
  void input(std::string text) { a.Streams.In = std::make_shared<StringReader>(std::move(text)); }
  json credentials(const std::string& name) {
    auto c = cap.credentials(name);
    return c ? json::parse(*c) : json();
  }
  emulator::Capacity& cap;
  std::string kubeconfig;
};

TEST(CloudConnect, UsageErrorsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string err;
  } cases[] = {
      {{"Oracle", "x", "--credit-limit", "5"}, "",
       "CLOUD must be lambda, runpod, digitalocean, thunder, nebius, denvr, jarvis, massedcompute, aws, gcp, azure or "
       "kubernetes, not \"Oracle\""},
      {{"lambda", "x"}, "key", "--credit-limit is required: the most cloud spend Kelvo may cause there per period"},
      {{"Lambda", "x", "--credit-limit", "5"}, "",
       "--ssh-key is required for Lambda: the name of an SSH key registered in the account"},
      {{"digitalocean", "x", "--credit-limit", "5"}, "",
       "--ssh-key is required for digitalocean: the fingerprint of an SSH key in the account"},
      {{"runpod", "x", "--credit-limit", "5"}, "  \n", "no API key on standard input; pipe it in or pass --key-env"},
      {{"runpod", "x", "--credit-limit", "5", "--key-env", "KELVO_TEST_UNSET_KEY"}, "",
       "the environment variable KELVO_TEST_UNSET_KEY is empty"},
      {{"runpod", "x", "--credit-limit", "5", "--gcp-project", "p"}, "key", "--gcp-project applies only to gcp"},
      {{"runpod", "x", "--credit-limit", "5", "--namespace", "kelvo"}, "key",
       "--kubeconfig-file, --namespace, --region, --gpu and --scale-up-wait apply only to kubernetes"},
      {{"aws", "x", "--credit-limit", "5", "--scale-up-wait", "0"}, "",
       "--kubeconfig-file, --namespace, --region, --gpu and --scale-up-wait apply only to kubernetes"},
      {{"kubernetes", "x", "--credit-limit", "5", "--namespace", "kelvo"}, "",
       "--kubeconfig-file and --namespace are required for kubernetes"},
      {{"kubernetes", "x", "--credit-limit", "5", "--namespace", "kelvo", "--kubeconfig-file", "KUBECONFIG", "--gpu",
        "H100=2.1,x"},
       "", "--gpu \"H100=2.1,x\": expected node labels as LABEL=VALUE"},
      {{"kubernetes", "x", "--credit-limit", "5", "--namespace", "kelvo", "--kubeconfig-file", "KUBECONFIG", "--gpu",
        "=2"},
       "", "--gpu \"=2\": expected TYPE=USD, such as H100-SXM=2.10"},
      {{"kubernetes", "x", "--credit-limit", "5", "--namespace", "kelvo", "--kubeconfig-file", "-"},
       "current-context: c\n", "-: the kubeconfig has no current-context"},
      {{"connect", "only-one"}, "", "accepts 2 arg(s), received 1"},
  };
  for (auto& c : cases) {
    CloudApp t;
    t.input(c.stdinText);
    std::vector<std::string> args = {"cloud", "connect"};
    for (auto& s : c.args) args.push_back(s == "KUBECONFIG" ? t.kubeconfig : s);
    if (c.args[0] == "connect") args = {"cloud", "connect", "only-one"};
    EXPECT_EQ(t.run(args), 2) << c.err << "\n" << t.err->str();
    EXPECT_EQ(t.err->str(), "Error: " + c.err + "\n") << c.args[0];
    EXPECT_TRUE(t.server->journal().empty()) << c.err;
  }
}

TEST(CloudConnect, KeyCloudCreatesThenCredentials) {
  CloudApp t;
  t.input("  secret-key\n");
  ASSERT_EQ(t.run({"cloud", "connect", "Lambda", "my-lambda", "--credit-limit", "500", "--ssh-key", "my-key",
                   "--field", "region=us-east-1", "--field", "apiKey=overridden", "--priority", "2"}),
            0)
      << t.err->str();
  EXPECT_EQ(t.out->str(), "cloudaccount/my-lambda connected: Kelvo places your work there first, up to $500 per month\n");
  auto obj = t.server->get("kelvo.dev/v1", "CloudAccount", "", "my-lambda");
  ASSERT_TRUE(obj);
  EXPECT_EQ((*obj)["spec"], json::parse(R"({"provider":"Lambda","execute":{"creditLimitUSD":"500","priority":2}})"));
  // The creation carries no idempotency key; the credentials are sorted.
  auto posts = requestsTo(*t.server, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Idempotency-Key"), "");
  auto puts = requestsTo(*t.server, "PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/apis/kelvo.dev/v1/cloudaccounts/my-lambda/credentials");
  EXPECT_EQ(puts[0].header("Content-Type"), "application/json");
  EXPECT_EQ(puts[0].body, R"({"apiKey":"secret-key","region":"us-east-1","sshKeyName":"my-key"})");
  // The key is never printed.
  EXPECT_EQ(t.err->str().find("secret-key"), std::string::npos);
  EXPECT_EQ(t.out->str().find("secret-key"), std::string::npos);
}

TEST(CloudConnect, KeySources) {
  {
    CloudApp t;
    t.input(std::string(20000, 'k'));
    ASSERT_EQ(t.run({"cloud", "connect", "runpod", "r", "--credit-limit", "1", "--period", "total"}), 0) << t.err->str();
    EXPECT_EQ(t.credentials("r")["apiKey"], std::string(16384, 'k'));
    EXPECT_NE(t.out->str().find("up to $1 in total"), std::string::npos) << t.out->str();
  }
  {
    // --key-env reads the environment the App's settings came from.
    CloudApp t;
    t.a.Env.Lookup = [](const std::string& name) -> std::optional<std::string> {
      if (name == "KELVO_TEST_DENVR_KEY") return "\tdenvr-key \n";
      return std::nullopt;
    };
    ASSERT_EQ(t.run({"cloud", "connect", "denvr", "d", "--credit-limit", "3", "--key-env", "KELVO_TEST_DENVR_KEY",
                     "--field", "cluster=Msc1"}),
              0)
        << t.err->str();
    EXPECT_EQ(t.credentials("d"), json::parse(R"({"apiKey":"denvr-key","cluster":"Msc1"})"));
  }
  {
    // A PEM key piped in keeps its inner line breaks.
    CloudApp t;
    t.input("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n\n");
    ASSERT_EQ(t.run({"cloud", "connect", "nebius", "n", "--credit-limit", "9"}), 0) << t.err->str();
    EXPECT_EQ(t.credentials("n")["privateKeyPEM"], "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----");
  }
}

TEST(CloudConnect, Hyperscalers) {
  CloudApp t;
  struct Case {
    std::string cloud, err;
  } missing[] = {
      {"aws", "connect AWS account acct first (kelvo create cloudaccount acct --provider aws --account-id ID) and "
              "create its execute stack from the onboarding"},
      {"gcp", "connect GCP account acct first in the console under Hostbay \u203a Clouds, which asks Google for "
              "consent, and run its execute script from the onboarding"},
      {"azure", "connect Azure subscription acct first in the console under Hostbay \u203a Clouds, run its onboarding "
                "script in Azure Cloud Shell, then its execute script"},
  };
  for (const auto& c : missing) {
    t.err->clear();
    EXPECT_EQ(t.run({"cloud", "connect", c.cloud, "acct", "--credit-limit", "5"}), 2);
    EXPECT_EQ(t.err->str(), "Error: " + c.err + "\n");
  }
  EXPECT_TRUE(requestsTo(*t.server, "POST").empty());

  // A reconnect clears the optional settings not given again.
  ASSERT_TRUE(t.server->put(account("acct", {{"provider", "GCP"},
                                             {"gcp", {{"projectIds", {"p-one"}}}},
                                             {"execute", {{"creditLimitUSD", "5"}, {"period", "Total"},
                                                          {"burstToMarket", "Deny"}, {"priority", 3}}}})));
  t.server->clearJournal();
  ASSERT_EQ(t.run({"cloud", "connect", "gcp", "acct", "--credit-limit", "1000", "--gcp-project", "my-project",
                   "--max-hourly", "12"}),
            0)
      << t.err->str();
  auto patches = requestsTo(*t.server, "PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body),
            json::parse(R"({"spec":{"execute":{"burstToMarket":null,"creditLimitUSD":"1000","maxHourlyUSD":"12",
                                                "period":null,"priority":null}}})"));
  auto obj = t.server->get("kelvo.dev/v1", "CloudAccount", "", "acct");
  EXPECT_EQ((*obj)["spec"]["execute"], json::parse(R"({"creditLimitUSD":"1000","maxHourlyUSD":"12"})"));
  EXPECT_EQ(t.credentials("acct"), json::parse(R"({"projectId":"my-project"})"));

  t.err->clear();
  EXPECT_EQ(t.run({"cloud", "connect", "azure", "acct", "--credit-limit", "5"}), 2);
  EXPECT_EQ(t.err->str(), "Error: cloudaccount/acct is a GCP account, not Azure\n");
}

TEST(CloudConnect, Kubernetes) {
  CloudApp t;
  // Without --gpu an account cannot be created.
  EXPECT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "2000", "--kubeconfig-file", t.kubeconfig,
                   "--namespace", "kelvo"}),
            2);
  EXPECT_EQ(t.err->str(), "Error: --gpu is required to create Kubernetes account k: each GPU type and your hourly rate\n");

  t.err->clear();
  ASSERT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "2000", "--kubeconfig-file", t.kubeconfig,
                   "--namespace", "kelvo", "--region", "fi", "--scale-up-wait", "0", "--gpu", "H100-SXM=2.10",
                   "--gpu", "L4=0.4,pool=l4,empty=,pool=l4b"}),
            0)
      << t.err->str();
  auto obj = t.server->get("kelvo.dev/v1", "CloudAccount", "", "k");
  EXPECT_EQ((*obj)["spec"]["kubernetes"], json::parse(R"({"namespace":"kelvo","region":"fi","scaleUpWaitMinutes":0,
      "gpus":[{"type":"H100-SXM","hourlyUSD":"2.10"},{"type":"L4","hourlyUSD":"0.4","nodeSelector":{"empty":"","pool":"l4b"}}]})"));
  // Only the current server, CA and token leave the machine.
  auto parsed = providers::kubernetes::ParseKubeconfig(kubeconfigText());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(t.credentials("k"), json({{"kubeconfig", parsed->Minimal()}}));
  EXPECT_EQ(t.credentials("k").dump().find("other"), std::string::npos);

  // Reconnecting: another namespace is refused; no --gpu keeps the list;
  // neither region nor namespace is sent.
  t.err->clear();
  // -n is this command's --namespace here, not the global project alias.
  EXPECT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "1", "--kubeconfig-file", t.kubeconfig,
                   "-n", "other"}),
            2);
  EXPECT_EQ(t.err->str(), "Error: cloudaccount/k runs pods in namespace kelvo; connect another account for another namespace\n");
  t.server->clearJournal();
  ASSERT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "1", "--kubeconfig-file", "-",
                   "--namespace", "kelvo", "--region", "de"}),
            2);  // standard input is empty here: not a kubeconfig
  t.input(kubeconfigText());
  t.err->clear();
  ASSERT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "1", "--kubeconfig-file", "-",
                   "--namespace", "kelvo", "--region", "de"}),
            0)
      << t.err->str();
  auto patches = requestsTo(*t.server, "PATCH");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0].body)["spec"]["kubernetes"], json::object());
  obj = t.server->get("kelvo.dev/v1", "CloudAccount", "", "k");
  EXPECT_EQ((*obj)["spec"]["kubernetes"]["gpus"].size(), 2u);
  EXPECT_EQ((*obj)["spec"]["kubernetes"]["region"], "fi");

  // The kubeconfig-file errors: the system's error, then the check's.
  t.err->clear();
  EXPECT_EQ(t.run({"cloud", "connect", "kubernetes", "k", "--credit-limit", "1", "--kubeconfig-file",
                   t.home + "/missing", "--namespace", "kelvo"}),
            1);
  EXPECT_EQ(t.err->str(), "Error: open " + t.home + "/missing: no such file or directory\n");
}

TEST(CloudConnect, FailedCredentialsLeaveTheAccount) {
  CloudApp t;
  t.server->addFault(emulator::Fault::respond("PUT", "/apis/kelvo.dev/v1/cloudaccounts/r/credentials", 403,
                                              emulator::statusBody(403, "Forbidden", "no credentials for you")));
  t.input("key");
  EXPECT_EQ(t.run({"cloud", "connect", "runpod", "r", "--credit-limit", "1"}), 1);
  EXPECT_NE(t.err->str().find("Error from server (Forbidden): no credentials for you"), std::string::npos)
      << t.err->str();
  EXPECT_TRUE(t.server->get("kelvo.dev/v1", "CloudAccount", "", "r"));
  EXPECT_EQ(t.out->str(), "");
}

// Every buffer that held the key, the kubeconfig or the credential body is
// zero once it is let go, on the road to success and on the failing ones.
TEST(CloudConnect, SecretBuffersAreZeroedOnEveryRoad) {
  struct Seen {
    std::mutex mu;
    std::map<std::string, int> wiped;
    std::vector<std::string> dirty;
  };
  auto seen = std::make_shared<Seen>();
  setWipeObserver([seen](std::string_view label, std::string_view block) {
    std::lock_guard lk(seen->mu);
    seen->wiped[std::string(label)]++;
    if (block.find_first_not_of('\0') != std::string_view::npos) seen->dirty.push_back(std::string(label));
  });
  struct Road {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    int code;
    std::vector<std::string> labels;
  } roads[] = {
      {"kubernetes ok", {"kubernetes", "k", "--namespace", "kelvo", "--kubeconfig-file", "KUBECONFIG", "--gpu", "A=1"},
       "", 0, {"kubeconfig file", "kubeconfig", "credentials body", "credential field"}},
      {"kubeconfig refused", {"kubernetes", "k", "--namespace", "kelvo", "--kubeconfig-file", "-"},
       "users: [{name: u, user: {token: abc}}]\n", 2, {"kubeconfig file"}},
      {"gpu refused after kubeconfig", {"kubernetes", "k", "--namespace", "kelvo", "--kubeconfig-file", "KUBECONFIG",
       "--gpu", "x"}, "", 2, {"kubeconfig file", "kubeconfig", "credential field"}},
      {"key ok", {"runpod", "r"}, "the-key\n", 0, {"cloud key", "credentials body", "credential field"}},
      {"key then refused", {"runpod", "r", "--region", "us"}, "the-key\n", 2, {"cloud key", "credential field"}},
      {"put refused", {"runpod", "bad"}, "the-key\n", 1, {"cloud key", "credentials body", "credential field"}},
  };
  for (const auto& road : roads) {
    CloudApp t;
    t.server->addFault(emulator::Fault::respond("PUT", "/apis/kelvo.dev/v1/cloudaccounts/bad/", 500,
                                                emulator::statusBody(500, "InternalError", "down")));
    t.input(road.stdinText);
    {
      std::lock_guard lk(seen->mu);
      seen->wiped.clear();
      seen->dirty.clear();
    }
    std::vector<std::string> args = {"cloud", "connect"};
    for (const auto& s : road.args) args.push_back(s == "KUBECONFIG" ? t.kubeconfig : s);
    args.push_back("--credit-limit");
    args.push_back("5");
    EXPECT_EQ(t.run(args), road.code) << road.name << ": " << t.err->str();
    std::lock_guard lk(seen->mu);
    EXPECT_TRUE(seen->dirty.empty()) << road.name << ": " << seen->dirty.front();
    for (const auto& label : road.labels) EXPECT_GT(seen->wiped[label], 0) << road.name << ": " << label;
  }
  setWipeObserver(nullptr);
}

// --- the no-echo prompt on a pseudo-terminal ---

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool echo() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What the terminal showed (its echo), read without blocking.
  std::string shown() const {
    std::string out;
    int flags = ::fcntl(master, F_GETFL);
    ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(master, F_SETFL, flags);
    return out;
  }
};

TEST(CloudConnect, TerminalPromptWithoutEcho) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_TRUE(pty.echo());
  CloudApp t;
  t.a.Streams.In = std::make_shared<FdReader>(pty.slave);
  t.a.IsTerminal = [](int fd) { return ::isatty(fd) == 1; };

  // A multi-line key is refused before any prompt.
  EXPECT_EQ(t.run({"cloud", "connect", "nebius", "n", "--credit-limit", "1"}), 2);
  EXPECT_EQ(t.err->str(),
            "Error: this key is a private key of several lines, which a terminal prompt cannot take; pass --key-env "
            "NAME or pipe the key in\n");

  t.err->clear();
  int code = -1;
  std::thread run([&] { code = t.run({"cloud", "connect", "runpod", "r", "--credit-limit", "1"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !pty.echo(); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return t.err->str() == "Paste the API key, then press Enter: "; }));
  ASSERT_EQ(::write(pty.master, "typed-key\n", 10), 10);
  run.join();
  EXPECT_EQ(code, 0) << t.err->str();
  EXPECT_TRUE(pty.echo());
  EXPECT_EQ(pty.shown().find("typed-key"), std::string::npos);
  EXPECT_EQ(t.err->str(), "Paste the API key, then press Enter: \n");
  EXPECT_EQ(t.credentials("r")["apiKey"], "typed-key");
}

TEST(CloudConnect, CtrlCAtThePromptRestoresEcho) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminal";
  CloudApp t;
  t.a.Streams.In = std::make_shared<FdReader>(pty.slave);
  t.a.IsTerminal = [](int fd) { return ::isatty(fd) == 1; };
  auto interrupts = std::make_shared<Channel<int>>(1);
  t.a.Interrupts = interrupts;
  t.a.ReleaseInterrupts = [] {};
  int code = -1;
  std::thread run([&] { code = t.run({"cloud", "connect", "runpod", "r", "--credit-limit", "1"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !pty.echo(); }));
  ASSERT_EQ(::write(pty.master, "half", 4), 4);
  interrupts->send(2);
  run.join();
  EXPECT_EQ(code, 130);
  EXPECT_TRUE(pty.echo());
  EXPECT_TRUE(t.server->journal().empty());
}

// --- inventory and onboarding ---

TEST(CloudInventory, GPUList) {
  EXPECT_EQ(gpuList({}), "-");
  EXPECT_EQ(gpuList({{"A", 8}, {"B", 2}}), "2xB,8xA");
  EXPECT_EQ(gpuList({{"A", 10}, {"B", 2}}), "10xA,2xB");
}

TEST(CloudInventory, TablesByTheReply) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"resource":"instances","instances":[
         {"id":"i-1","region":"us-east-1","instanceType":"p4d","state":"running","gpus":{"A100":8,"T4":2},"node":"nod_1"},
         {"id":"i-2","region":"eu-west-1","instanceType":"m5","state":"stopped"}]})",
       "ID   REGION     TYPE  STATE    GPUS         NODE\n"
       "i-1  us-east-1  p4d   running  2xT4,8xA100  nod_1\n"
       "i-2  eu-west-1  m5    stopped  -            -\n"},
      {R"({"resource":"gpus","gpus":[{"model":"A100","gpus":16,"instances":2,"regions":["us-east-1","us-west-2"]}]})",
       "MODEL  GPUS  INSTANCES  REGIONS\nA100   16    2          us-east-1,us-west-2\n"},
      {R"({"resource":"spend","spend":[{"day":"2026-01-02","service":"EC2","region":"us-east-1","cost":"12.50","currency":"USD"},
                                      {"day":"2026-01-02","service":"Support","cost":"3","currency":"EUR"}]})",
       "DAY         SERVICE  REGION     COST\n2026-01-02  EC2      us-east-1  12.50 USD\n2026-01-02  Support  -          3 EUR\n"},
      {R"({"resource":"spend"})", "DAY  SERVICE  REGION  COST\n"},
      {R"({"resource":"whatever","instances":[{"id":"i\u001b[2J","region":"r","instanceType":"t","state":"s"}]})",
       "ID      REGION  TYPE  STATE  GPUS  NODE\ni^[[2J  r       t     s      -     -\n"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    ASSERT_TRUE(printInventory(w, printers::Sink::terminal, c.body)) << c.body;
    EXPECT_EQ(w.str(), c.want) << c.body;
  }
  StringWriter bad;
  EXPECT_FALSE(printInventory(bad, printers::Sink::terminal, R"({"instances":"many"})"));
  EXPECT_EQ(bad.str(), "");
}

TEST(CloudInventory, ThroughTheSubresource) {
  CloudApp t;
  ASSERT_TRUE(t.server->put(account("aws-main", {{"provider", "AWS"}, {"aws", {{"accountId", "123456789012"}}}})));
  const std::string body =
      R"({"resource":"instances","instances":[{"id":"i-1","region":"r","instanceType":"t","state":"s"}], "x" : 1})";
  t.cap.setReport("cloudaccounts", "aws-main", "inventory", body);
  // The reply decides the table, whatever was asked.
  ASSERT_EQ(t.run({"cloud", "inventory", "aws-main", "--resource", "spend"}), 0) << t.err->str();
  EXPECT_EQ(t.out->str(), "ID   REGION  TYPE  STATE  GPUS  NODE\ni-1  r       t     s      -     -\n");
  EXPECT_EQ(requestsTo(*t.server, "GET").back().query, "resource=spend");
  t.out->clear();
  t.server->clearJournal();
  ASSERT_EQ(t.run({"cloud", "inventory", "aws-main", "--json"}), 0);
  EXPECT_EQ(t.out->str(), body + "\n");
  EXPECT_EQ(requestsTo(*t.server, "GET").back().query, "");
  t.err->clear();
  EXPECT_EQ(t.run({"cloud", "inventory", "nobody"}), 1);
  EXPECT_NE(t.err->str().find("Error from server (NotFound)"), std::string::npos) << t.err->str();
  t.err->clear();
  EXPECT_EQ(t.run({"cloud", "inventory"}), 2);
  EXPECT_EQ(t.err->str(), "Error: accepts 1 arg(s), received 0\n");
}

TEST(CloudOnboarding, PostsAndPrintsSortedUnescaped) {
  CloudApp t;
  ASSERT_TRUE(t.server->put(account("aws-main", {{"provider", "AWS"}})));
  ASSERT_EQ(t.run({"cloud", "onboarding", "aws-main"}), 0) << t.err->str();
  auto posts = requestsTo(*t.server, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/apis/kelvo.dev/v1/cloudaccounts/aws-main/onboarding");
  EXPECT_EQ(posts[0].body, "{}");
  EXPECT_EQ(posts[0].header("Idempotency-Key").rfind("kelvo-onboarding-", 0), 0u);
  EXPECT_EQ(t.out->str(),
            "{\n"
            "  \"account\": \"aws-main\",\n"
            "  \"provider\": \"AWS\",\n"
            "  \"steps\": [\n"
            "    \"Open the console <Clouds> page & follow the steps\",\n"
            "    \"Run the execute stack\"\n"
            "  ]\n"
            "}\n");
  ASSERT_TRUE(t.server->put(account("k", {{"provider", "Kubernetes"}})));
  EXPECT_EQ(t.run({"cloud", "onboarding", "k"}), 1);
  EXPECT_EQ(t.run({"cloud", "onboarding", "nobody"}), 1);
}

}  // namespace
}  // namespace kelvo::cli
