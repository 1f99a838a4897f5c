#include "internal/cli/create.h"
#include "internal/json/nlohmann.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/core/exit.h"
#include "internal/command/command.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/access.h"

namespace kelvo::cli {
namespace {

using core::App, core::usageError;

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string writeCreateFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name) << text;
  return dir + "/" + name;
}

TEST(MergeAt, WritesNestedValues) {
  struct Case {
    json start;
    std::string path;
    json value;
    json want;
  };
  const Case cases[] = {
      {json::object(), "spec.resources.gpu", "L4", {{"spec", {{"resources", {{"gpu", "L4"}}}}}}},
      // Something other than a map on the way is replaced by one.
      {{{"spec", "x"}}, "spec.a", 1, {{"spec", {{"a", 1}}}}},
      // A map onto a map merges, the new keys winning.
      {{{"spec", {{"d", {{"A", "1"}, {"B", "2"}}}}}},
       "spec.d",
       {{"A", "3"}, {"C", "4"}},
       {{"spec", {{"d", {{"A", "3"}, {"B", "2"}, {"C", "4"}}}}}}},
      // Anything else replaces what was there.
      {{{"spec", {{"d", {{"A", "1"}}}}}}, "spec.d", json::array({"x"}), {{"spec", {{"d", {"x"}}}}}},
  };
  for (const auto& c : cases) {
    json m = c.start;
    mergeAt(m, c.path, c.value);
    EXPECT_EQ(m, c.want) << c.path;
  }
}

TEST(KVPairs, ItemsAndFiles) {
  auto ok = kvPairs("label", {"a=1", " b = 2 ", "c=", "d=x=y", "a=\"q\""});
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"a", "\"q\""}, {" b ", " 2 "}, {"c", ""}, {"d", "x=y"}}));

  for (const char* bad : {"novalue", "=x"}) {
    auto r = kvPairs("label", {bad});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().as<usageError>());
    EXPECT_EQ(r.error().what(), "--label \"" + std::string(bad) + "\" is not KEY=VALUE");
  }

  ::testing::TempDir();
  std::string dir = ::testing::TempDir() + "/kv";
  std::string f = writeCreateFile(dir, "env", "# comment\n\n  A=2  \nB=\r\n#C=3\nD==\n");
  auto file = kvPairs("from-env-file", {f});
  ASSERT_TRUE(file) << file.error().what();
  EXPECT_EQ(*file, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}, {"D", "="}}));

  // A line longer than the line reader holds fails; a missing file fails
  // with the open error.
  writeCreateFile(dir, "long", "A=" + std::string(64 * 1024, 'x') + "\n");
  auto tooLong = kvPairs("from-env-file", {dir + "/long"});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().what(), "bufio.Scanner: token too long");
  auto missing = kvPairs("from-env-file", {dir + "/none"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "open " + dir + "/none: no such file or directory");
}

// A malformed item of a secret's data may be the secret itself: its
// position is named, its text never.
TEST(KVPairs, SecretDataIsNeverQuoted) {
  auto lit = kvPairs("from-literal", {"A=1", "hunter2"});
  ASSERT_FALSE(lit);
  EXPECT_EQ(lit.error().what(), "--from-literal value 2 is not KEY=VALUE");
  std::string f = writeCreateFile(::testing::TempDir() + "/kv", "leak", "A=1\n=sk-live-123\n");
  auto file = kvPairs("from-env-file", {f});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().what(), "--from-env-file \"" + f + "\": line 2 is not KEY=VALUE");
  EXPECT_TRUE(file.error().as<usageError>());
}

TEST(Create, GeneratorFlagsBecomeTheManifestTheServerReceives) {
  std::string envFile = writeCreateFile(::testing::TempDir() + "/gen", "hf.env", "A=from-file\nB=2\n");
  struct Case {
    std::vector<std::string> args;
    std::string path;
    json want;  // metadata and spec as sent
    std::string line;
  };
  const std::string ns = "/apis/kelvo.dev/v1/namespaces/default/";
  const Case cases[] = {
      {{"sandbox", "dev"}, ns + "sandboxes", {{"spec", {{"image", "kelvo/agent-tools"}}}}, "sandbox/dev created\n"},
      {{"sandbox", "gpu", "--gpu", "H100:8", "--image", "", "--secret", "a,b", "--secret", "c", "--idle-timeout",
        "10m", "--max-cost", "5"},
       ns + "sandboxes",
       {{"spec",
         {{"resources", {{"gpu", "H100:8"}}},
          {"secrets", {"a,b", "c"}},
          {"lifecycle", {{"idleTimeout", "10m"}}},
          {"maxCostUSD", "5"}}}},
       "sandbox/gpu created\n"},
      {{"workspace", "lab"}, ns + "workspaces", json::object(), "workspace/lab created\n"},
      {{"volume", "w", "--size", "200Gi", "--access-mode", "ReadOnlyMany"},
       ns + "volumes",
       {{"spec", {{"size", "200Gi"}, {"accessMode", "ReadOnlyMany"}}}},
       "volume/w created\n"},
      // The file's pairs override the literal ones.
      {{"secret", "hf", "--from-literal", "A=1", "--from-literal", "C=", "--from-env-file", envFile, "--type", "Opaque"},
       ns + "secrets",
       {{"spec", {{"type", "Opaque"}, {"stringData", {{"A", "from-file"}, {"B", "2"}, {"C", ""}}}}}},
       "secret/hf created\n"},
      // 0 given is sent; integers not given are absent.
      {{"inferenceendpoint", "bot", "--model", "m", "--rpm", "0", "--allowed-key", "a,b"},
       ns + "inferenceendpoints",
       {{"spec", {{"model", "m"}, {"limits", {{"rpm", 0}}}, {"allowedKeys", {"a,b"}}}}},
       "inferenceendpoint/bot created\n"},
      {{"agentrun", "triage", "--agent", "researcher", "--prompt", "go", "--parallelism", "4"},
       ns + "agentruns",
       {{"spec", {{"agent", "researcher"}, {"input", "go"}, {"parallelism", 4}}}},
       "agentrun/triage created\n"},
      {{"agentgroup", "g", "--agent", "r", "--max-active", "8", "--max-pending", "0", "--max-cost", "30"},
       ns + "agentgroups",
       {{"spec", {{"agent", "r"}, {"limits", {{"maxActive", 8}, {"maxPending", 0}}}, {"maxCostUSD", "30"}}}},
       "agentgroup/g created\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    std::vector<std::string> args{"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(e.run(args), 0) << c.args[0] << ": " << e.err->str();
    EXPECT_EQ(e.out->str(), c.line);
    auto p = requestsTo(*e.server, "POST");
    ASSERT_EQ(p.size(), 1u) << c.args[0];
    EXPECT_EQ(p[0].path, c.path);
    EXPECT_EQ(p[0].queryValue("fieldManager"), "kelvo");
    EXPECT_THAT(p[0].header("Idempotency-Key"), MatchesRegex("kelvo-create-[0-9a-f-]{36}"));
    json body = json::parse(p[0].body);
    json want = c.want;
    want["metadata"] = {{"name", c.args[1]}, {"namespace", "default"}};
    want["apiVersion"] = "kelvo.dev/v1";
    body.erase("kind");
    EXPECT_EQ(body, want) << c.args[0];
  }
}

TEST(Create, DryRunsAndOutputs) {
  EmulatedApp e;
  // A bare --dry-run is a server dry run.
  ASSERT_EQ(e.run({"create", "volume", "v", "--size", "1Gi", "--dry-run"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "volume/v created (server dry run)\n");
  auto p = requestsTo(*e.server, "POST");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].queryValue("dryRun"), "All");
  EXPECT_TRUE(e.server->list("kelvo.dev/v1", "Volume").empty());

  // A client dry run prints the manifest (YAML, or the -o format) and
  // creates nothing; the kind is still resolved.
  e.server->clearJournal();
  e.out->clear();
  ASSERT_EQ(e.run({"create", "volume", "v", "--size", "1Gi", "--dry-run=client"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "apiVersion: kelvo.dev/v1\nkind: Volume\nmetadata:\n  name: v\n  namespace: default\nspec:\n  size: 1Gi\n");
  e.out->clear();
  ASSERT_EQ(e.run({"create", "volume", "v", "--dry-run=client", "-o", "json"}), 0) << e.err->str();
  EXPECT_EQ(json::parse(e.out->str())["metadata"]["name"], "v");
  EXPECT_TRUE(requestsTo(*e.server, "POST").empty());

  // -o prints the server's answer.
  e.out->clear();
  ASSERT_EQ(e.run({"create", "volume", "v", "-o", "name"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "volume.kelvo.dev/v\n");

  e.err->clear();
  EXPECT_EQ(e.run({"create", "volume", "w", "--dry-run=maybe"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("--dry-run must be none, server or client, not \"maybe\""));
}

TEST(Create, FromManifests) {
  EmulatedApp e;
  std::string dir = e.home + "/m";
  writeCreateFile(dir, "a.yaml",
        "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\nspec: {}\n---\n"
        "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: b\nspec: {}\n");
  e.server->route("POST", "/apis/kelvo.dev/v1/namespaces/default/jobs",
                  [](const emulator::Request& r) -> std::optional<emulator::Reply> {
                    if (json::parse(r.body)["metadata"]["name"] != "b") return std::nullopt;
                    emulator::Reply reply;
                    reply.status = 422;
                    reply.body = emulator::statusBody(422, "Invalid", "Job.kelvo.dev \"b\" is invalid");
                    return reply;
                  });
  EXPECT_EQ(e.run({"create", "-f", dir}), 1);
  EXPECT_EQ(e.out->str(), "job/a created\n");
  EXPECT_THAT(e.err->str(), HasSubstr("\"b\" is invalid"));
  EXPECT_TRUE(e.server->get("kelvo.dev/v1", "Job", "default", "a"));
  // Created, never merged: a changed manifest of an existing object is
  // the server's conflict.
  std::string changed = writeCreateFile(dir, "changed.yaml",
                              "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\nspec:\n  image: z\n");
  e.out->clear();
  EXPECT_EQ(e.run({"create", "-f", changed}), 1);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_THAT(e.err->str(), HasSubstr("already exists"));
  std::filesystem::remove(changed);

  // The server names an object of generateName; the line names it too.
  std::string gen = writeCreateFile(dir, "gen.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  generateName: run-\n");
  e.out->clear();
  ASSERT_EQ(e.run({"create", "-f", gen}), 0) << e.err->str();
  EXPECT_THAT(e.out->str(), MatchesRegex("job/run-[a-z0-9]+ created\n"));
}

TEST(Create, AnUnansweredCreateNamesItsKey) {
  EmulatedApp e;
  auto drop = emulator::Fault::drop("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes");
  drop.count = -1;
  e.server->addFault(drop);
  EXPECT_EQ(e.run({"create", "sandbox", "dev"}), 1);
  auto p = requestsTo(*e.server, "POST");
  ASSERT_FALSE(p.empty());
  EXPECT_THAT(e.err->str(), StartsWith("The outcome of creating sandbox/dev is unknown; its Idempotency-Key is " +
                                       p.back().header("Idempotency-Key") + ".\n"));
}

TEST(Create, UsageErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"create"}, "-f is required"},
      {{"create", "bogus"}, "unexpected arguments: bogus"},
      {{"create", "sandbox"}, "accepts 1 arg(s), received 0"},
      {{"create", "sandbox", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"create", "inferenceendpoint", "x", "--rpm", "many"}, "invalid argument \"many\" for \"--rpm\" flag"},
      {{"create", "secret", "s", "--from-literal", "nokey"}, "--from-literal value 1 is not KEY=VALUE"},
      {{"create", "agentrun", "r", "--session", "s1"},
       "--session is not supported: an AgentRun has no session key. Create the run with spec.keepAlive and "
       "continue it with `kelvo agentrun send NAME MESSAGE`"},
      {{"create", "token"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    EXPECT_EQ(e.run(c.args), 2) << c.args.back();
    EXPECT_THAT(e.err->str(), HasSubstr(c.message)) << c.args.back();
    EXPECT_TRUE(requestsTo(*e.server, "POST").empty()) << c.args.back();
  }
}

TEST(Create, GeneratorsInTableOrderThenTokenAndHelp) {
  App a;
  auto create = newCreateCmd(a);
  std::vector<std::string> names;
  for (auto* c : create->commandsAsAdded()) names.emplace_back(c->name());
  std::vector<std::string> want;
  for (const auto& row : generators) want.push_back(row.kind);
  want.push_back("token");
  want.push_back("invite");
  EXPECT_EQ(names, want);
  auto* sandbox = create->commandsAsAdded().front();
  EXPECT_EQ(sandbox->shortHelp, "Create a sandbox");
  EXPECT_EQ(sandbox->example, "  kelvo create sandbox dev --cpu 2 --memory 4Gi --idle-timeout 10m");
  std::vector<std::string> flags;
  for (const auto& f : sandbox->flags().all()) flags.push_back(f->name);
  EXPECT_EQ(flags, (std::vector<std::string>{"idle-timeout", "max-cost", "image", "gpu", "cpu", "memory", "disk",
                                             "secret", "dry-run", "output"}));
  EXPECT_EQ(sandbox->flags().lookup("image")->defValue, "kelvo/agent-tools");
  EXPECT_TRUE(generatorOf("agentrun").ext);
  auto* agentrun = create->commandsAsAdded()[6];
  ASSERT_EQ(agentrun->name(), "agentrun");
  EXPECT_TRUE(agentrun->flags().lookup("session")->hidden);
}

TEST(Create, RevealSecretPrintsTheValueAloneOrFails) {
  EmulatedApp e;
  genSecret s{{"status", "token"}, "key", [](const json& o) { return "notice of " + o["metadata"]["name"].get<std::string>(); }};
  json created = {{"kind", "APIKey"}, {"metadata", {{"name", "ci"}}}, {"status", {{"token", "kelvo_abc"}}}};
  ASSERT_TRUE(revealSecret(e.a, created, s));
  EXPECT_EQ(e.out->str(), "kelvo_abc\n");
  EXPECT_EQ(e.err->str(), "notice of ci\n");
  created["status"].erase("token");
  auto st = revealSecret(e.a, created, s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(),
            "apikey/ci was created, but the server did not return its key, which it shows only once: delete it and "
            "create it again");
  EXPECT_FALSE(st.error().as<usageError>());
}

TEST(Create, TokenOfAServiceAccount) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "ServiceAccount"},
                             {"metadata", {{"name", "ci"}, {"namespace", "default"}}}}));
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "x"}, {"namespace", "default"}}}}));
  const std::string tokens = "/apis/kelvo.dev/v1/namespaces/default/serviceaccounts/ci/tokens";
  e.server->route("POST", tokens, [](const emulator::Request&) -> std::optional<emulator::Reply> {
    emulator::Reply r;
    r.status = 201;
    r.body = R"({"token":"kelvo_sa_1","expirationTime":"2026-03-01T00:00:00Z"})";
    return r;
  });
  ASSERT_EQ(e.run({"create", "token", "sa/ci"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "kelvo_sa_1\n");
  EXPECT_EQ(e.err->str(), "Token for serviceaccount/ci expires 2026-03-01T00:00:00Z; it is shown only once.\n");
  auto p = requestsTo(*e.server, "POST");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, tokens);
  EXPECT_EQ(p[0].body, "{}");
  EXPECT_THAT(p[0].header("Idempotency-Key"), MatchesRegex("kelvo-tokens-[0-9a-f-]{36}"));

  e.server->clearJournal();
  ASSERT_EQ(e.run({"create", "token", "sa/ci", "--duration", "720h", "--scope", "jobs:write", "--scope", "a,b"}), 0);
  EXPECT_EQ(json::parse(requestsTo(*e.server, "POST").at(0).body),
            json({{"duration", "720h0m0s"}, {"scopes", {"jobs:write", "a,b"}}}));

  // The object is fetched first, then its resource checked.
  e.server->clearJournal();
  e.err->clear();
  EXPECT_EQ(e.run({"create", "token", "job/x"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("tokens are minted for ServiceAccounts: use sa/NAME"));
  EXPECT_EQ(e.run({"create", "token", "sa/ci", "--duration", "0s"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("--duration must be positive, such as 720h"));
  EXPECT_TRUE(requestsTo(*e.server, "POST").empty());
  EXPECT_EQ(e.run({"create", "token", "sa/gone"}), 1);
}

// The emulator's access kinds through the commands that make them: the key
// of an API key appears once, signs in until its APIKey goes, and is never
// stored; a ServiceAccount's token and an enrollment token's installer are
// answered once; an invitation takes the body the command sends.
TEST(Create, ShownOnceValuesFromTheServer) {
  EmulatedApp e([](emulator::Options&) {});
  (void)emulator::access(*e.server);
  ASSERT_EQ(e.run({"create", "apikey", "ci", "--scopes", "jobs:write", "--expires", "720h"}), 0) << e.err->str();
  std::string key = e.out->str();
  EXPECT_THAT(key, MatchesRegex("kelvo_[0-9a-f]{40}\n"));
  key.pop_back();
  EXPECT_EQ(e.err->str(), "apikey/ci created; its key is shown only once and expires 2026-01-31T00:00:00Z.\n");
  auto stored = e.server->get("kelvo.dev/v1", "APIKey", "", "ci");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->dump().find(key), std::string::npos) << "the key is stored";
  EXPECT_EQ((*stored)["status"]["user"], "alice");

  e.a.Env.APIKey = key;
  e.out->clear();
  ASSERT_EQ(e.run({"get", "apikeys", "-o", "name"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "apikey.kelvo.dev/ci\n");
  EXPECT_EQ(e.server->journal().back().principal, "alice");
  e.a.Env.APIKey = "k-alice";
  ASSERT_EQ(e.run({"delete", "apikey/ci"}), 0) << e.err->str();
  e.a.Env.APIKey = key;
  e.err->clear();
  EXPECT_EQ(e.run({"get", "apikeys"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("Error from server (Unauthorized)"));
  e.a.Env.APIKey = "k-alice";

  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "ServiceAccount"},
                             {"metadata", {{"name", "ci"}, {"namespace", "default"}}}}));
  e.out->clear();
  e.err->clear();
  ASSERT_EQ(e.run({"create", "token", "sa/ci", "--duration", "48h"}), 0) << e.err->str();
  EXPECT_THAT(e.out->str(), MatchesRegex("kelvo_sa_[0-9a-f]{40}\n"));
  EXPECT_EQ(e.err->str(), "Token for serviceaccount/ci expires 2026-01-03T00:00:00Z; it is shown only once.\n");
  e.err->clear();
  EXPECT_EQ(e.run({"create", "token", "sa/ci", "--duration", "9000h"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("Error from server (Invalid)"));

  e.out->clear();
  e.err->clear();
  ASSERT_EQ(e.run({"create", "enrollmenttoken", "--pool", "lab", "--ttl", "2h"}), 0) << e.err->str();
  EXPECT_THAT(e.out->str(), MatchesRegex("curl -fsSL http://127\\.0\\.0\\.1:[0-9]+/install/node\\.sh \\| sudo sh -s -- "
                                         "--token etok_[0-9a-f]{32}\n"));
  EXPECT_THAT(e.err->str(), MatchesRegex("enrollmenttoken/etok-[a-z0-9]+ created\\. Run the command above on the host "
                                         "as a user who can sudo; it works once and expires 2026-01-01T02:00:00Z\\.\n"));

  e.out->clear();
  ASSERT_EQ(e.run({"create", "invite", "--email", "bo@example.com", "--projects", "research,evals"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "Invited bo@example.com as Member; the link in their email works until 2026-01-08T00:00:00Z.\n");
  auto invites = e.server->list("kelvo.dev/v1", "Invite");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["spec"]["projects"], json({"research", "evals"}));
  e.err->clear();
  EXPECT_EQ(e.run({"create", "invite", "--email", "bo@example.com", "--role", "King"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("role: Unsupported value: \"King\""));
  EXPECT_EQ(emulator::access(*e.server).minted(), 2u);
}

// What the server refuses reaches the user as the client renders it: a
// name or label key that breaks the naming rules with its fields, a create
// of another spec under a taken name, and a body over the server's limit.
TEST(Create, RefusalsOfTheServer) {
  EmulatedApp e([](emulator::Options& o) { o.maxBody = 4096; });
  std::string dir = e.home + "/m";
  struct Case {
    std::string manifest;
    std::string err;
  };
  const Case cases[] = {
      {"apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: Bad_Name\n",
       "Error from server (Invalid): Job.kelvo.dev \"Bad_Name\" is invalid: metadata.name: Invalid value: "
       "\"Bad_Name\": a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', "
       "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is "
       "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')\n"
       "  metadata.name: Invalid value: \"Bad_Name\": a lowercase RFC 1123 subdomain"},
      {"apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: ok\n  labels:\n    \"bad key\": x\n    team: \"-x\"\n",
       "Error from server (Invalid): Job.kelvo.dev \"ok\" is invalid: [metadata.labels: Invalid value: \"bad key\": "
       "name part must consist of alphanumeric characters"},
      {"apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: big\n  annotations:\n    a: " + std::string(5000, 'x') + "\n",
       "Error from server (RequestEntityTooLarge): Request entity too large: limit is 4096\nfix: send a smaller body\n"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run({"create", "-f", writeCreateFile(dir, "m.yaml", c.manifest)}), 1) << c.manifest;
    EXPECT_THAT(e.err->str(), StartsWith(c.err)) << c.manifest;
  }
  EXPECT_THAT(e.err->str(), Not(HasSubstr("broken pipe")));
  EXPECT_TRUE(e.server->list("kelvo.dev/v1", "Job").empty());

  ASSERT_EQ(e.run({"create", "-f", writeCreateFile(dir, "m.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\n"
                                                         "spec:\n  image: x\n")}),
            0);
  e.err->clear();
  EXPECT_EQ(e.run({"create", "-f", writeCreateFile(dir, "m.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\n"
                                                         "spec:\n  image: y\n")}),
            1);
  EXPECT_THAT(e.err->str(), StartsWith("Error from server (AlreadyExists): jobs \"a\" already exists with a different "
                                       "spec: spec.image differ\nfix: choose another name"));
}

}  // namespace
}  // namespace kelvo::cli
