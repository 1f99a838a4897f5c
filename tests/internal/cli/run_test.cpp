/*
 * Checks the run command at two depths. The plain tests turn flags into a Job manifest, or call
 * the key and name helpers, with no server involved. The RunCommand fixture runs the whole command
 * line against an emulated server, then judges it by exit code, captured output, the server's
 * request journal and the blob store. The working directory and PATH belong to the whole process,
 * so the tests that change them put them back. Loops over several cases clear the captured streams
 * and the journal first, because both pile up from one run to the next.
 */
#include "internal/cli/run.h"
#include "internal/json/nlohmann.h"

#include "internal/cli/login.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "internal/cli/core/exit.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/blobs.h"
#include "tests/platform/jobs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kelvo::cli {
namespace {

using core::usageError;

using nlohmann::json;

// Parses args as the flags of run and builds the manifest for project "p"
// with the command ["python", "train.py"].
Result<json> manifestFor(const std::vector<std::string>& args) {
  // Flag values reach o only through the flags it registers on cmd, so registration has to come
  // before parsing and job() after it. Parse errors and job() errors come back through the same
  // Result.
  runOptions o;
  command::Command cmd("run");
  o.registerFlags(cmd.flags());
  if (auto st = cmd.parseFlags(args); !st) return fail(st.error());
  return o.job("p", {"python", "train.py"});
}

// The manifest when no flag is given. The TTL of 2592000 seconds is 30 days (30 × 86400); --keep
// removes that key, and --name puts a name in place of generateName.
json base() {
  return json::parse(R"({
    "apiVersion": "kelvo.dev/v1", "kind": "Job",
    "metadata": {"namespace": "p", "generateName": "run-"},
    "spec": {"command": ["python", "train.py"], "ttlSecondsAfterFinished": 2592000}
  })");
}

TEST(RunManifest, WithoutFlagsHoldsOnlyTheFixedKeys) {
  auto m = manifestFor({});
  ASSERT_TRUE(m) << m.error().what();
  // Compares the whole document, so an extra key, even one holding null or an empty object, fails
  // as surely as a missing one.
  EXPECT_EQ(*m, base());
}

// Each row looks at one place in the manifest. Some rules the rows pin down: a count inside --gpu
// beats --gpus-per-node (H100:4 stays, while plain H100 becomes H100:8), --env splits at its first
// "=" and not at commas, --label does split at commas and its last duplicate wins, and zero or
// negative durations leave their key out. Durations are also rewritten, so 90m becomes 1h30m0s.
TEST(RunManifest, FlagsBecomeTheirKeys) {
  // A braced list of string-keyed pairs turns into a JSON object, which is why the rows that
  // expect a list spell out json::array.
  struct Case {
    std::vector<std::string> args;
    std::string pointer;  // JSON pointer into the manifest
    json want;            // null: the key is absent
  } cases[] = {
      {{"--gpu", "H100", "--gpus-per-node", "8"}, "/spec/resources/gpu", "H100:8"},
      {{"--gpu", "H100", "--gpus-per-node", "8"}, "/spec/distributed", {{"gpusPerNode", 8}}},
      {{"--gpu", "H100:4", "--gpus-per-node", "8"}, "/spec/resources/gpu", "H100:4"},
      {{"--gpus-per-node", "8"}, "/spec/resources", nullptr},
      {{"--cpu", "8", "--memory", "64Gi", "--disk", "200Gi"}, "/spec/resources",
       {{"cpu", "8"}, {"memory", "64Gi"}, {"disk", "200Gi"}}},
      {{"--volume", "data:/mnt:rw"}, "/spec/volumes", json::array({{{"volume", "data"}, {"mountPath", "/mnt"}}})},
      {{"--volume", "data:/mnt:ro:x"}, "/spec/volumes",
       json::array({{{"volume", "data"}, {"mountPath", "/mnt"}, {"readOnly", true}}})},
      {{"--env", "A=B=C", "--env", "=x", "--env", "A=1,B=2"}, "/spec/env",
       json::array({{{"name", "A"}, {"value", "B=C"}}, {{"name", ""}, {"value", "x"}}, {{"name", "A"}, {"value", "1,B=2"}}})},
      {{"--secret", "db,hf"}, "/spec/secrets", json::array({"db,hf"})},
      {{"--output", "model=/out/m"}, "/spec/outputs", json::array({{{"name", "model"}, {"path", "/out/m"}}})},
      {{"-l", "team=ml,tier=gold"}, "/metadata/labels", {{"team", "ml"}, {"tier", "gold"}}},
      {{"--label", "a=1", "--label", "a=2"}, "/metadata/labels", {{"a", "2"}}},
      {{"--interruptible"}, "/spec/placement", {{"interruptible", "Prefer"}}},
      // The bare flag does not take the next word as its value.
      {{"--interruptible", "--profile", "cost"}, "/spec/placement", {{"interruptible", "Prefer"}, {"profile", "Cost"}}},
      {{"--interruptible=never", "--region", "eu"}, "/spec/placement",
       {{"interruptible", "Never"}, {"regions", json::array({"eu"})}}},
      {{"--timeout", "90m"}, "/spec/timeout", "1h30m0s"},
      {{"--timeout", "0s"}, "/spec/timeout", nullptr},
      {{"--timeout", "-5m"}, "/spec/timeout", nullptr},
      {{"--expected-duration", "2.5s"}, "/spec/expectedDuration", "2.5s"},
      {{"--completions", "0"}, "/spec/completions", nullptr},
      {{"--completions", "4", "--parallelism", "2"}, "/spec/parallelism", 2},
      {{"--keep"}, "/spec/ttlSecondsAfterFinished", nullptr},
      {{"--no-warm"}, "/spec/scaledownWindow", "0s"},
      {{}, "/spec/scaledownWindow", nullptr},
      {{"--name", "train"}, "/metadata", {{"namespace", "p"}, {"name", "train"}}},
      {{"--max-cost", "40", "--complete-by", "2026-01-02T00:00:00Z"}, "/spec/maxCostUSD", "40"},
      {{"--complete-by", "2026-01-02T00:00:00Z"}, "/spec/completeByTime", "2026-01-02T00:00:00Z"},
      {{"--continuity", "checkpointed", "--checkpoint", "/ck"}, "/spec/recovery",
       {{"continuity", "Checkpointed"}, {"checkpoint", {{"paths", json::array({"/ck"})}}}}},
      {{"--nodes", "2", "--total-gpus", "16", "--launcher", "TORCHRUN", "--network", "regional", "--transport",
        "auto", "--startup-timeout", "10m"},
       "/spec/distributed",
       {{"nodes", 2}, {"totalGPUs", 16}, {"launcher", "Torchrun"}, {"network", "Regional"}, {"transport", "Auto"},
        {"startupTimeout", "10m0s"}}},
      {{"--image", "kelvo/pytorch"}, "/spec/image", "kelvo/pytorch"},
  };
  for (const auto& c : cases) {
    std::string label;
    // Joins the flags into one string so that a failure names its row.
    for (const auto& a : c.args) label += a + " ";
    auto m = manifestFor(c.args);
    ASSERT_TRUE(m) << label << m.error().what();
    json::json_pointer ptr(c.pointer);
    // A null expectation means the path must not exist at all; a key that is present with the
    // value null would fail here.
    if (c.want.is_null()) {
      EXPECT_FALSE(m->contains(ptr)) << label << m->dump();
    } else {
      // Has to be an ASSERT: at() throws on a path that does not exist, which would hide the
      // manifest dump printed here.
      ASSERT_TRUE(m->contains(ptr)) << label << m->dump();
      EXPECT_EQ(m->at(ptr), c.want) << label;
    }
  }
}

// The rows with several bad flags fix the order of the checks: --env, then --volume, then
// --output, then --label, whatever the order on the command line. Only the first failure is
// reported. The last row shows that the value is quoted with its control characters escaped, so a
// tab prints as \t.
TEST(RunManifest, MalformedValuesAreUsageErrorsInCheckOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--env", "A"}, "--env \"A\" is not K=V"},
      {{"--volume", "data"}, "--volume \"data\" is not NAME:/path[:ro]"},
      {{"--output", "model"}, "--output \"model\" is not NAME=/path"},
      {{"--label", "team"}, "--label \"team\" is not k=v"},
      {{"--label", "x", "--output", "y", "--volume", "z", "--env", "w"}, "--env \"w\" is not K=V"},
      {{"--label", "x", "--output", "y", "--volume", "z"}, "--volume \"z\" is not NAME:/path[:ro]"},
      {{"--label", "x", "--output", "y"}, "--output \"y\" is not NAME=/path"},
      {{"--env", "tab\there"}, "--env \"tab\\there\" is not K=V"},
  };
  for (const auto& c : cases) {
    auto m = manifestFor(c.args);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().what(), c.message);
    // The type matters as well as the text: the same --volume message, when it comes from the full
    // command, ends in exit code 2 and not 125.
    EXPECT_NE(m.error().as<usageError>(), nullptr) << c.message;
  }
}

// Every byte after the first is lowered too, so "cOST" gives "Cost" and "BALANCED" gives
// "Balanced". Empty input stays empty.
TEST(Camel, FirstByteUpperRestLower) {
  std::pair<std::string, std::string> cases[] = {
      {"prefer", "Prefer"}, {"BALANCED", "Balanced"}, {"torchrun", "Torchrun"}, {"", ""}, {"x", "X"}, {"cOST", "Cost"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(camel(in), want) << in;
}

// With a digest, the key is "run-", the first 16 hex digits after "sha256:", a dash and 8 random
// characters, 4 + 16 + 1 + 8 = 29 in all. Without one, 16 random characters follow "run-". A key
// given by the user is returned unchanged, even when there is a digest.
TEST(RunKeys, ShapesFollowTheSource) {
  RE2 withSource("run-[0-9a-f]{16}-[A-Za-z0-9_-]{8}");
  RE2 without("run-[A-Za-z0-9_-]{16}");
  std::string digest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string k1 = runIdempotencyKey("", digest);
  std::string k2 = runIdempotencyKey("", digest);
  EXPECT_TRUE(RE2::FullMatch(k1, withSource)) << k1;
  EXPECT_EQ(k1.size(), 29u);
  EXPECT_EQ(k1.substr(0, 21), "run-0123456789abcdef-");
  // The same source gives the same 21-character prefix each time, while the random tail keeps two
  // runs of it apart.
  EXPECT_EQ(k1.substr(0, 21), k2.substr(0, 21));
  EXPECT_NE(k1, k2);
  std::string k3 = runIdempotencyKey("", "");
  EXPECT_TRUE(RE2::FullMatch(k3, without)) << k3;
  EXPECT_EQ(runIdempotencyKey("mine", digest), "mine");
}

TEST(RandomString, UnpaddedURLSafeBase64) {
  // Without padding, n bytes need 4n/3 characters, rounded up. The integer form (4n + 2) / 3 gives
  // 0 for 0, 2 for 1, 3 for 2, 4 for 3 and 43 for 32.
  for (std::size_t n : {0u, 1u, 2u, 3u, 6u, 12u, 32u}) {
    std::string s = randomString(n);
    EXPECT_EQ(s.size(), (n * 4 + 2) / 3) << n;
    // The allowed set has "-" and "_" but no "+", "/" or "=". An empty string passes, since it has
    // no character to find.
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
}


// `run` against the emulator, from a working directory of its own.
class RunCommand : public ::testing::Test {
 protected:
  // Runs after app is constructed, so the emulator behind it already exists when its blob store is
  // looked up.
  void SetUp() override {
    store = &emulator::blobs(*app.server);
    // mkdtemp writes the chosen name over the X characters in place, so it needs a mutable string
    // of its own.
    std::string t = (std::filesystem::temp_directory_path() / "kelvo-run-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    // Gives a run with source something to upload. The temporary stream closes at the end of the
    // statement, so the file is complete before any command reads it.
    std::ofstream(dir + "/train.py") << "print('hi')\n";
    char buf[4096];
    // Saved before the chdir below, because TearDown needs it to get back.
    old = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
  }
  // Also runs when an ASSERT ends a test early. The process leaves the directory before it is
  // deleted, so that the next test does not start in one that no longer exists.
  void TearDown() override {
    (void)::chdir(old.c_str());
    // The error_code overload reports a failed delete without throwing, so cleanup cannot fail a
    // test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The POSTs to the Job collection.
  std::vector<emulator::Request> creates() {
    // Matches on the path alone, so dry-run creates, which differ only in their query, are counted
    // too.
    std::vector<emulator::Request> out;
    for (auto& r : app.server->journal()) {
      if (r.method == "POST" && r.path == "/apis/kelvo.dev/v1/namespaces/default/jobs") out.push_back(r);
    }
    return out;
  }
  // Following a Job shows up in the journal as a request with watch=true, so this tells whether
  // the command tried to follow.
  bool watched() {
    for (auto& r : app.server->journal()) {
      if (r.queryValue("watch") == "true") return true;
    }
    return false;
  }

  testing::EmulatedApp app;
  // Borrowed from the server inside app; the fixture does not own it.
  emulator::BlobStore* store = nullptr;
  std::string dir, old;
};

TEST_F(RunCommand, DetachedRunWithoutSourcePrintsTheLogsHint) {
  EXPECT_EQ(app.run({"run", "--no-source", "-d", "--gpu", "L4", "--", "python", "train.py", "--lr", "3e-4"}), 0)
      << app.err->str();
  std::string err = app.err->str();
  std::string name;
  // The server picks the name, so it is read out of the line first and then used to compare the
  // whole line exactly.
  ASSERT_TRUE(RE2::PartialMatch(err, "^job/(run-[a-z0-9]+) ", &name)) << err;
  EXPECT_EQ(err, "job/" + name + " created · no estimate · kelvo logs -f job/" + name + "\n");
  auto posts = creates();
  ASSERT_EQ(posts.size(), 1u);
  // With --no-source there is no digest to build on, so the key takes the form with 16 random
  // characters.
  EXPECT_TRUE(RE2::FullMatch(posts[0].header("Idempotency-Key"), "run-[A-Za-z0-9_-]{16}"))
      << posts[0].header("Idempotency-Key");
  auto body = json::parse(posts[0].body);
  // Everything after the double dash belongs to the command, including --lr, which looks like a
  // flag.
  EXPECT_EQ(body["spec"]["command"], json::array({"python", "train.py", "--lr", "3e-4"}));
  EXPECT_EQ(body["spec"]["resources"]["gpu"], "L4");
  EXPECT_FALSE(body["spec"].contains("source"));
  EXPECT_EQ(store->offers(), 0u);
  EXPECT_FALSE(watched());
  // The creation line goes to standard error, which leaves standard output empty for a detached
  // run.
  EXPECT_EQ(app.out->str(), "");
}

// A dry run still uploads the source: the manifest it sends names a blob, and the store must
// really hold it. Only the Job create carries dryRun=All.
TEST_F(RunCommand, DryRunUploadsSendsTheQueryAndNeverFollows) {
  EXPECT_EQ(app.run({"run", "--dry-run", "--", "python", "train.py"}), 0) << app.err->str();
  auto posts = creates();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].queryValue("dryRun"), "All");
  auto body = json::parse(posts[0].body);
  std::string digest = body["spec"]["source"]["blob"];
  ASSERT_EQ(digest.rfind("sha256:", 0), 0u);
  EXPECT_TRUE(store->get(digest));
  std::string key = posts[0].header("Idempotency-Key");
  EXPECT_EQ(key.size(), 29u);
  // Position 7 skips "sha256:", so the key in the header carries the first 16 hex digits of the
  // digest in the manifest.
  EXPECT_EQ(key.substr(0, 21), "run-" + digest.substr(7, 16) + "-");
  EXPECT_TRUE(RE2::FullMatch(app.err->str(), "job/run-[a-z0-9]+ \\(dry run\\) · no estimate\n"))
      << app.err->str();
  EXPECT_FALSE(watched());
}

// The scripted answer is an empty object, so the server supplies no name. The line falls back on
// what was sent: the --name value, or else the bare generateName "run-".
TEST_F(RunCommand, DryRunLineNamesTheFirstKnownName) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{}, "job/run- (dry run) · no estimate\n"},
      {{"--name", "train"}, "job/train (dry run) · no estimate\n"},
  };
  for (const auto& c : cases) {
    app.err->clear();
    app.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/jobs", 201, "{}"));
    std::vector<std::string> args = {"run", "--dry-run", "--no-source"};
    // The flags under test have to stand before the double dash, or they would become part of the
    // command.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "true"});
    EXPECT_EQ(app.run(args), 0);
    EXPECT_EQ(app.err->str(), c.err);
  }
}

// When the create gets no answer, the Job may or may not exist, so the user is told which key
// makes a retry harmless. An empty --idempotency-key= counts as not given, and a key is generated.
TEST_F(RunCommand, LostAnswerNamesTheKeyToRetryWith) {
  struct Case {
    std::vector<std::string> flags;
    std::string keyPattern;
  } cases[] = {
      {{}, "run-[0-9a-f]{16}-[A-Za-z0-9_-]{8}"},
      {{"--idempotency-key", "mine-1"}, "mine-1"},
      {{"--idempotency-key="}, "run-[0-9a-f]{16}-[A-Za-z0-9_-]{8}"},
  };
  for (const auto& c : cases) {
    app.err->clear();
    // The previous case left its requests in the journal and a drop that never runs out; both go
    // before the next case starts.
    app.server->clearJournal();
    app.server->clearFaults();
    // Every try: the transport may resend a request whose reused
    // connection closed without an answer.
    auto drop = emulator::Fault::drop("POST", "/apis/kelvo.dev/v1/namespaces/default/jobs");
    drop.count = -1;
    app.server->addFault(drop);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"--", "python", "train.py"});
    EXPECT_EQ(app.run(args), 125);
    std::string err = app.err->str();
    std::string key;
    // The caret ties the notice to the very start of standard error, ahead of the "Error: " line.
    // The group around the pattern captures the key as printed.
    ASSERT_TRUE(RE2::PartialMatch(err,
                                  "^The outcome is unknown; retry with --idempotency-key (" + c.keyPattern +
                                      ") to avoid a duplicate Job\\.\nError: ",
                                  &key))
        << err;
    auto posts = creates();
    ASSERT_FALSE(posts.empty());
    // The printed key must be the one that was sent; with any other, a retry would create a second
    // Job. The journal keeps dropped requests too, so the header can still be read.
    EXPECT_EQ(posts.back().header("Idempotency-Key"), key);
  }
}

TEST_F(RunCommand, LostAnswerToTheBlobOfferPrintsNoNotice) {
  // Its key is of no use to the user: no flag takes it, and offering the
  // digest again creates nothing twice.
  auto drop = emulator::Fault::drop("POST", "/blobs/v1/namespaces/default/uploads");
  drop.count = -1;
  app.server->addFault(drop);
  EXPECT_EQ(app.run({"run", "--", "python", "train.py"}), 125);
  std::string err = app.err->str();
  EXPECT_EQ(err.find("outcome"), std::string::npos) << err;
  // The error line comes first, so nothing at all is printed ahead of it.
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  // The run stops at the failed offer, before it creates a Job that would name a blob the server
  // lacks.
  EXPECT_TRUE(creates().empty());
  // The offer still carries a key of the usual form.
  std::vector<emulator::Request> offers;
  for (auto& r : app.server->journal()) {
    if (r.method == "POST" && r.path == "/blobs/v1/namespaces/default/uploads") offers.push_back(r);
  }
  ASSERT_FALSE(offers.empty());
  // After the prefix comes a random UUID: the fixed 4 is its version digit, and the digit from 8
  // to b marks the variant.
  EXPECT_TRUE(RE2::FullMatch(offers[0].header("Idempotency-Key"),
                             "kelvo-uploads-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << offers[0].header("Idempotency-Key");
}

TEST_F(RunCommand, AnIdempotencyKeyWithALineBreakIsRefusedWithoutTheNotice) {
  // The value holds a CR and LF, which end a header line in HTTP, so the request is refused before
  // it is sent.
  EXPECT_EQ(app.run({"run", "--no-source", "--idempotency-key", "mine\r\nX-Injected: yes", "--", "true"}), 125);
  std::string err = app.err->str();
  EXPECT_NE(err.find("net/http: invalid header field value for \"Idempotency-Key\""), std::string::npos) << err;
  // The outcome is known (nothing was sent), and the value is not shown.
  EXPECT_EQ(err.find("outcome is unknown"), std::string::npos) << err;
  EXPECT_EQ(err.find("X-Injected"), std::string::npos) << err;
  EXPECT_TRUE(creates().empty());
}

// A 403 is an answer, so it is known that no Job was created. The server's message is shown and no
// retry key is offered.
TEST_F(RunCommand, RefusedCreateIsTheServersErrorWithoutTheNotice) {
  app.server->addFault(emulator::Fault::respond("POST", "/apis/kelvo.dev/v1/namespaces/default/jobs", 403,
                                                emulator::statusBody(403, "Forbidden", "jobs are not allowed here")));
  EXPECT_EQ(app.run({"run", "--no-source", "--", "true"}), 125);
  EXPECT_EQ(app.err->str().find("outcome is unknown"), std::string::npos) << app.err->str();
  EXPECT_NE(app.err->str().find("jobs are not allowed here"), std::string::npos) << app.err->str();
}

// The line has two faults, no API key and a malformed --env. The missing login wins, so the code
// is 125 and not the 2 that a usage error gives.
TEST_F(RunCommand, MissingKeyIsReportedBeforeABadFlagWith125) {
  app.a.Env.APIKey.clear();
  EXPECT_EQ(app.run({"run", "--env", "X", "--", "true"}), 125);
  EXPECT_NE(app.err->str().find("not logged in"), std::string::npos) << app.err->str();
}

// A command has to follow the double dash: leaving out the dash, or leaving nothing after it,
// gives the usage line, and words before it are named in the error. A bad flag value also exits
// with 2, before the source is offered or a Job is created.
TEST_F(RunCommand, UsageErrorsExitTwoBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"run"}, "Error: usage: kelvo run [flags] -- COMMAND [ARGS...]\n"},
      {{"run", "--"}, "Error: usage: kelvo run [flags] -- COMMAND [ARGS...]\n"},
      {{"run", "python", "x"}, "Error: usage: kelvo run [flags] -- COMMAND [ARGS...]\n"},
      {{"run", "a", "b", "--", "c"}, "Error: unexpected arguments before --: a b\n"},
      {{"run", "--volume", "data", "--", "c"}, "Error: --volume \"data\" is not NAME:/path[:ro]\n"},
  };
  for (const auto& c : cases) {
    app.err->clear();
    app.server->clearJournal();
    EXPECT_EQ(app.run(c.args), 2) << c.err;
    EXPECT_EQ(app.err->str(), c.err);
    EXPECT_TRUE(creates().empty());
    EXPECT_EQ(store->offers(), 0u);
  }
}

// The exit code of run is that of the Job when the script gives one, as with 137. A Job that
// passes its deadline has none and ends in 124.
TEST_F(RunCommand, FollowsToTheScriptedOutcome) {
  auto& life = emulator::jobs(*app.server);
  struct Case {
    std::vector<emulator::JobStep> script;  // empty: the default success
    int code;
    std::string last;  // the end of standard error
  } cases[] = {
      {{}, 0, " · $0.01 · kept warm 60 s · kelvo describe job/run-"},
      {{{.phase = "Running", .status = {{"startTime", "2026-01-01T00:00:00Z"}}, .log = "killed\n", .attempt = true},
        {.phase = "Failed", .reason = "OOMKilled", .closeLog = true, .exitCode = 137}},
       137, ""},
      {{{.phase = "Failed", .reason = "DeadlineExceeded", .closeLog = true}}, 124, ""},
  };
  for (const auto& c : cases) {
    app.err->clear();
    app.out->clear();
    if (!c.script.empty()) life.setScript(c.script);
    EXPECT_EQ(app.run({"run", "--no-source", "--", "python", "train.py"}), c.code) << app.err->str();
    // Searching for an empty string succeeds at position 0, so the rows with an empty last are
    // judged by their exit code alone.
    EXPECT_NE(app.err->str().find(c.last), std::string::npos) << app.err->str();
  }
}

TEST_F(RunCommand, PythonFileWithoutDashDashGoesToTheRunner) {
  std::filesystem::create_directories(dir + "/bin");
  std::string fake = dir + "/bin/python3";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg=$a\"; done\nexit 4\n";
  // A file written through a stream is not executable, and without that permission it could not be
  // run as python3.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + "/bin:" + oldPath).c_str(), 1);
  int code = app.run({"run", "--gpu", "L4", "app.py::main", "epochs=3"});
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(code, 4);
  // run's own flags stay with run; everything from the file on is passed.
  EXPECT_EQ(app.out->str(), "arg=-m\narg=kelvo._app\narg=run\narg=app.py::main\narg=epochs=3\n");
  EXPECT_TRUE(creates().empty());
}

}  // namespace
}  // namespace kelvo::cli
