// `kelvo mcp` as a process: the MCP TypeScript SDK's client drives it over
// stdio against the emulator (tests/peers/mcp, installed by scripts/setup),
// and the roads that end before anything is served.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/mcp/server.h"
#include "process_support.h"
#include "tests/platform/agents.h"
#include "tests/platform/auth.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"
#include "tests/platform/files.h"
#include "tests/platform/logs.h"
#include "tests/platform/openapi.h"
#include "tests/platform/processes.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::runShell;
using testsupport::shellQuote;

std::unique_ptr<emulator::Server> platform() {
  emulator::Options o;
  o.tokens = {{"mcp-key", "dev"}};
  auto s = emulator::Server::start(o);
  EXPECT_TRUE(s) << s.error().what();
  return std::move(*s);
}

json object(std::string kind, std::string ns, std::string name) {
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", kind}, {"metadata", {{"namespace", ns}, {"name", name}}}};
}

json event(std::string name, std::string type, std::string reason, std::string involvedName) {
  json e = object("Event", "p", name);
  e["type"] = type;
  e["reason"] = reason;
  e["involvedObject"] = {{"kind", "Job"}, {"name", involvedName}, {"namespace", "p"}};
  return e;
}

TEST(MCPProcess, TheSDKClientDrivesTheServer) {
  std::string peer = sourceDir() + "/tests/peers/mcp";
  if (runShell("command -v node >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("node is not installed");
  if (!fs::exists(peer + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    KELVO_PEER_MISSING("the MCP TypeScript SDK is not installed in " << peer << " (scripts/setup runs npm ci there)");
  }
  auto server = platform();
  emulator::installOpenAPI(*server);
  emulator::AuthOptions auth;
  (void)emulator::installAuth(*server, auth);
  auto& book = emulator::logs(*server);
  ASSERT_TRUE(server->put(object("Job", "p", "train")));
  ASSERT_TRUE(server->put(object("Job", "q", "other")));
  ASSERT_TRUE(server->put(object("AgentRun", "p", "fix-bug")));
  ASSERT_TRUE(server->put(event("train.1", "Normal", "Started", "train")));
  ASSERT_TRUE(server->put(event("train.2", "Warning", "Preempted", "train")));
  std::string log(70000 - 13, 'x');
  log[10] = '<';
  book.append("jobs", "p", "train", log + "<end of log>\n");
  book.close("jobs", "p", "train");
  server->route("GET", "/apis/kelvo.dev/v1/namespaces/p/agentruns/fix-bug/team",
                [](const emulator::Request&) -> std::optional<emulator::Reply> {
                  return emulator::replyJSON(200, json{{"phase", "Running"}, {"next", "review"}});
                });
  // A read that never answers: the calls the client cancels or abandons.
  server->addFault([] {
    auto f = emulator::Fault::hold("GET", "/apis/kelvo.dev/v1/namespaces/p/jobs/slow");
    f.count = -1;
    return f;
  }());

  TempDir home;
  std::string cmd = "cd " + shellQuote(peer) + " && KELVO_BIN=" + shellQuote(kelvoBinary()) +
                    " KELVO_API_URL=" + shellQuote(server->baseURL()) + " KELVO_API_KEY=mcp-key KELVO_TEST_HOME=" +
                    shellQuote(home.path()) + " timeout 300 node --test mcp_sdk.test.mjs 2>&1";
  auto r = runShell(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("# pass 9\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# fail 0\n"), std::string::npos) << r.out;

  // Both the cancelled and the abandoned read were given up by the server.
  EXPECT_GE(server->heldDisconnects(), 2u);
  bool sawWhoami = false;
  for (const auto& req : server->journal()) {
    if (req.path != "/auth/whoami") continue;
    sawWhoami = true;
    EXPECT_EQ(req.header("Authorization"), "Bearer <redacted>");
    EXPECT_EQ(req.principal, "dev");
    EXPECT_TRUE(req.header("User-Agent").starts_with("kelvo/")) << req.header("User-Agent");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Kelvo-Org"), "");
  }
  EXPECT_TRUE(sawWhoami);
}

// Runs one file of the SDK client suite against server, with home as the
// client's home directory (a fresh one when empty); skips without node or
// the SDK.
void runSDKSuite(emulator::Server& server, const std::string& file, int tests, const std::string& homePath = "") {
  std::string peer = sourceDir() + "/tests/peers/mcp";
  if (runShell("command -v node >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("node is not installed");
  if (!fs::exists(peer + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    KELVO_PEER_MISSING("the MCP TypeScript SDK is not installed in " << peer << " (scripts/setup runs npm ci there)");
  }
  TempDir fresh;
  std::string home = homePath.empty() ? fresh.path() : homePath;
  std::string cmd = "cd " + shellQuote(peer) + " && KELVO_BIN=" + shellQuote(kelvoBinary()) +
                    " KELVO_API_URL=" + shellQuote(server.baseURL()) + " KELVO_API_KEY=mcp-key KELVO_TEST_HOME=" +
                    shellQuote(home) + " timeout 300 node --test " + file + " 2>&1";
  auto r = runShell(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("# pass " + std::to_string(tests) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# fail 0\n"), std::string::npos) << r.out;
}

// The journal's requests of a method and path.
std::vector<emulator::Request> sent(emulator::Server& server, std::string_view method, std::string_view path) {
  std::vector<emulator::Request> out;
  for (auto& r : server.journal()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

TEST(MCPProcess, TheSDKClientDrivesTheRunAndWriteTools) {
  auto server = platform();
  (void)emulator::processes(*server, {.trustedUsers = {"dev"}});
  auto& outputs = emulator::files(*server);
  (void)emulator::agentRuns(*server);
  json run1 = object("Job", "p", "run1");
  run1["status"] = {{"phase", "Running"}};
  ASSERT_TRUE(server->put(run1));
  ASSERT_TRUE(server->put(object("Job", "p", "stale")));
  ASSERT_TRUE(server->put(object("Job", "p", "polled")));
  for (const char* run : {"chat", "r1", "r2"}) ASSERT_TRUE(server->put(object("AgentRun", "p", run)));
  outputs.addOutput("p", "jobs", "run1", "model/weights.bin", "the weights");
  for (auto [run, count] : {std::pair{"r1", 3}, {"r2", 1}}) {
    auto f = emulator::Fault::respond("POST", std::string("/apis/kelvo.dev/v1/namespaces/p/agentruns/") + run + "/messages",
                                      503, emulator::statusBody(503, "ServiceUnavailable", "try again"));
    f.count = count;
    server->addFault(f);
  }

  runSDKSuite(*server, "mcp_tools.test.mjs", 6);
  // A skip inside the helper only leaves the helper.
  if (IsSkipped()) return;

  // Both dry runs asked for an evaluation only, labelled; the confirmed
  // create named the accepted evaluation and its key.
  auto creates = sent(*server, "POST", "/apis/kelvo.dev/v1/namespaces/p/jobs");
  ASSERT_GE(creates.size(), 5u);
  EXPECT_EQ(creates[0].queryValue("dryRun"), "All");
  EXPECT_EQ(json::parse(creates[0].body)["metadata"]["labels"]["kelvo.dev/launched-by"], "mcp");
  bool confirmed = false;
  for (const auto& r : creates) {
    if (r.queryValue("dryRun").empty()) {
      EXPECT_NE(r.header("If-Match"), "");
      if (r.header("Idempotency-Key") == "create-train2") confirmed = true;
    } else {
      EXPECT_EQ(r.header("If-Match"), "");
      EXPECT_EQ(r.header("Idempotency-Key"), "");
    }
  }
  EXPECT_TRUE(confirmed);
  // A keyed 503 was sent three times, an unkeyed one once.
  EXPECT_EQ(sent(*server, "POST", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r1/messages").size(), 3u);
  EXPECT_EQ(sent(*server, "POST", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r2/messages").size(), 1u);
  // The output's link was handed on, not fetched.
  EXPECT_TRUE(outputs.signedRequests().empty());
  // The wait aborted a second after it began read once (twice on a slow
  // machine), not every 2 s for the rest of its minute.
  auto polls = sent(*server, "GET", "/apis/kelvo.dev/v1/namespaces/p/jobs/polled").size();
  EXPECT_GE(polls, 1u);
  EXPECT_LE(polls, 2u);
  // The record that tried to climb out reached nothing.
  for (const auto& r : server->journal()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
}

// The MCP SDK's client gives a server this long to end after it closed the
// server's input, then sends SIGTERM.
constexpr std::chrono::seconds kExitLimit{2};
// What a wait on the server may take before the test calls it hung: far
// beyond any answer or exit it should give.
const std::chrono::milliseconds kHangBound = testsupport::scaled(20 * kExitLimit);

// Runs wait (a wait on p) for at most limit; past that p is killed, which
// ends the wait, and the result is false.
bool within(Process& p, std::chrono::milliseconds limit, const std::function<bool()>& wait) {
  auto waited = std::async(std::launch::async, wait);
  if (waited.wait_for(limit) == std::future_status::ready) return waited.get();
  p.signal(SIGKILL);
  waited.wait();
  return false;
}

TEST(MCPProcess, EndsBeforeServingWithoutAKeyOrDiscovery) {
  auto server = platform();
  TempDir home;
  auto noKey = runKelvo({"mcp"}, baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}}),
                        R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n");
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_EQ(noKey.out, "");
  EXPECT_EQ(noKey.err, "Error: not logged in: run `kelvo login`, or set KELVO_API_KEY\n");
  EXPECT_TRUE(server->journal().empty());

  server->addFault(emulator::Fault::respond("GET", "/apis/kelvo.dev/v1", 403,
                                            emulator::statusBody(403, "Forbidden", "key revoked")));
  auto env = baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "mcp-key"}});
  // A failed discovery ends the command by itself, its input still open.
  Process failing(kelvoBinary(), {.args = {"mcp"}, .env = env, .keepStdinOpen = true});
  ProcessResult down;
  ASSERT_TRUE(within(failing, kHangBound, [&] {
    down = failing.wait();
    return true;
  }));
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "Error: discovery: 403 Forbidden: key revoked\n");

  auto extra = runKelvo({"mcp", "serve"}, env, "");
  EXPECT_EQ(extra.exitCode, 2);
  EXPECT_EQ(extra.out, "");

  // At the end of input the server ends with success.
  auto served = runKelvo({"mcp"}, env, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                       "\n");
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(served.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// At the end of input a call still waiting on the platform is given up and
// answered; a request that reuses its id while it runs was refused.
TEST(MCPProcess, EveryRequestReadIsAnswered) {
  auto server = platform();
  server->addFault(emulator::Fault::hold("GET", "/apis/kelvo.dev/v1/namespaces/p/jobs/slow"));
  TempDir home;
  auto env = baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "mcp-key"}});
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get","arguments":{"kind":"Job","name":"slow","project":"p"}}})"
      "\n";
  auto r = runKelvo({"mcp"}, env, call + call + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: id 1 is in use by a call in progress"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"result":{}})"
            "\n"
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"the server is shutting down: the call was cancelled"}})"
            "\n");
}

// An API that takes connections and never answers, or never takes them:
// the handshake is answered at once and the listing once its wait for the
// catalogue is over (what needs no kind); a call that waits for the API is
// answered at the end of input, and the server ends with its input.
TEST(MCPProcess, AnAPIThatNeverAnswersHoldsNothingUp) {
  using testsupport::SilentListener;
  const std::string input = mcpWhoamiSession("t");
  // Both at once, so that their waits for the catalogue overlap.
  struct Case {
    explicit Case(SilentListener::Mode mode)
        : name(mode == SilentListener::Mode::Holds ? "holds" : "never accepts"), silent(mode) {}
    std::string name;
    SilentListener silent;
    TempDir home;
    std::unique_ptr<Process> server;
  };
  std::vector<std::unique_ptr<Case>> cases;
  for (auto mode : {SilentListener::Mode::Holds, SilentListener::Mode::NeverAccepts}) {
    auto c = std::make_unique<Case>(mode);
    auto env = baseEnv(c->home.path(), "", {{"KELVO_API_URL", c->silent.url()}, {"KELVO_API_KEY", "mcp-key"}});
    c->server = std::make_unique<Process>(
        kelvoBinary(), Process::Options{.args = {"mcp"}, .env = env, .stdinData = input, .keepStdinOpen = true});
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c->name);
    Process& p = *c->server;
    EXPECT_TRUE(within(p, kHangBound, [&] { return p.waitForOut(R"("id":1,"result")"); }));
    EXPECT_TRUE(within(p, kHangBound + std::chrono::milliseconds(mcp::kCatalogWait),
                       [&] { return p.waitForOut(R"("id":2,"result")"); }));
    p.closeStdin();
    ProcessResult r;
    ASSERT_TRUE(within(p, kHangBound, [&] {
      r = p.wait();
      return true;
    }));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    ASSERT_EQ(answers.size(), 3u) << r.out;
    EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "kelvo");
    std::vector<std::string> names;
    for (const auto& t : answers[1]["result"]["tools"]) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"api_resources", "events", "explain", "whoami"}));
    EXPECT_EQ(answers[2], json::parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32000,)"
                                      R"("message":"the server is shutting down: the call was cancelled"}})"));
  }
}

TEST(MCPProcess, TheSDKClientDrivesTheLocalFileTools) {
  auto server = platform();
  ASSERT_TRUE(server->put(object("Job", "p", "train")));
  ASSERT_TRUE(server->put(object("Sandbox", "p", "box1")));
  auto& outputs = emulator::files(*server);
  outputs.addOutput("p", "jobs", "train", "model.bin", "weights");
  outputs.addOutput("p", "jobs", "train", "tampered.bin", "weights, changed");
  outputs.setOutputAnswer("tampered.bin", {std::nullopt, std::nullopt, std::string(64, '0')});
  auto& store = emulator::blobs(*server);
  TempDir home;

  runSDKSuite(*server, "mcp_local.test.mjs", 1, home.path());
  if (::testing::Test::IsSkipped()) return;

  // upload_source stored a tar.zst that zstd and tar read, PUT without the key.
  std::ifstream blobFile(home.path() + "/uploaded-blob");
  std::string blob((std::istreambuf_iterator<char>(blobFile)), std::istreambuf_iterator<char>());
  auto archive = store.get(blob);
  ASSERT_TRUE(archive) << blob;
  std::string archivePath = home.write("source.tar.zst", *archive);
  auto listing = runShell("zstd -dc " + shellQuote(archivePath) + " | tar -tf -");
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, ".gitignore\npkg/model.py\ntrain.py\n");
  auto puts = store.puts();
  ASSERT_EQ(puts.size(), 1u);
  for (const auto& [k, v] : puts[0].headers) EXPECT_NE(k, "Authorization");
  // cp wrote the new file without a digest, then replaced it naming the old one.
  std::vector<std::string> expected;
  for (const auto& req : sent(*server, "PUT", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/box1/files")) {
    expected.push_back(req.queryValue("expectedSHA256"));
  }
  EXPECT_EQ(expected, (std::vector<std::string>{"", emulator::sha256Hex("first")}));
}

// A client that starts the server with HOME unset or empty: the user's
// home from the password database is guarded, and so is the working
// directory's, where the client's own files then are.
TEST(MCPProcess, WithoutHOMETheUsersHomeIsGuarded) {
  auto server = platform();
  ASSERT_TRUE(server->put(object("Sandbox", "p", "box1")));
  (void)emulator::files(*server);
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  ASSERT_NE(std::string(user->pw_dir), "");
  std::string userHome = user->pw_dir;
  while (userHome.size() > 1 && userHome.back() == '/') userHome.pop_back();
  TempDir work;
  const std::string workDir = fs::canonical(work.path());
  auto cp = [](int id, const std::string& src) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "cp"}, {"arguments", {{"src", src}, {"dst", "sandbox/box1:/a"}, {"project", "p"}}}}}}
               .dump() +
           "\n";
  };
  const std::string refused = ", which holds this machine's credentials and keys; the MCP tools do not read or write there";
  const std::string key = userHome + "/.ssh/id_kelvo_test_absent";
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto env = baseEnv(work.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "mcp-key"}});
    env.erase("HOME");
    if (home) env["HOME"] = *home;
    Process mcp(kelvoBinary(),
                {.args = {"mcp"}, .env = env, .cwd = work.path(), .stdinData = cp(1, key) + cp(2, ".kelvo/config"),
                 .keepStdinOpen = true});
    ASSERT_TRUE(mcp.waitForOut("\"id\":1,"));
    ASSERT_TRUE(mcp.waitForOut("\"id\":2,"));
    mcp.closeStdin();
    auto r = mcp.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::map<int, json> answers;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json a = json::parse(line);
      answers[a["id"].get<int>()] = a["result"];
    }
    const std::string what = home ? "HOME empty" : "HOME unset";
    EXPECT_EQ(answers[1]["isError"], true) << what;
    EXPECT_EQ(answers[1]["content"][0]["text"], key + " lies in " + userHome + "/.ssh" + refused) << what;
    EXPECT_EQ(answers[2]["isError"], true) << what;
    EXPECT_EQ(answers[2]["content"][0]["text"], workDir + "/.kelvo/config lies in " + workDir + "/.kelvo" + refused)
        << what;
  }
  EXPECT_TRUE(sent(*server, "PUT", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/box1/files").empty());
}

// `mcp install` as a user runs it: one line of JSON that Python's reader
// takes, the exit codes, and the hosted URL from the context's server.
TEST(MCPProcess, InstallWritesOneEntryAndReportsIt) {
  if (runShell("command -v python3 >/dev/null 2>&1").status != 0) KELVO_PEER_MISSING("python3 is not installed");
  TempDir home;
  auto env = baseEnv(home.path(), "", {{"KELVO_API_URL", "https://api.example.test/"}});
  env["CODEX_HOME"] = home.path() + "/codex";

  auto added = runKelvo({"mcp", "install", "codex"}, env);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.err, "");
  std::string config = home.path() + "/codex/config.toml";
  EXPECT_EQ(added.out, R"({"client":"codex","path":")" + config + R"(","status":"added"})"
                       "\n");
  auto parsed = runShell("printf '%s' " + shellQuote(added.out) + " | python3 -m json.tool >/dev/null");
  EXPECT_EQ(parsed.status, 0);
  auto toml = runShell("python3 -c 'import sys,tomllib; print(tomllib.load(open(sys.argv[1],\"rb\"))"
                       "[\"mcp_servers\"][\"kelvo\"][\"command\"])' " +
                       shellQuote(config));
  EXPECT_EQ(toml.out, fs::canonical(kelvoBinary()).string() + "\n");

  auto again = runKelvo({"mcp", "install", "codex"}, env);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, R"({"client":"codex","path":")" + config + R"(","status":"unchanged"})"
                       "\n");

  auto other = runKelvo({"mcp", "install", "codex", "--hosted"}, env);
  EXPECT_EQ(other.exitCode, 2);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "Error: " + config +
                           " already has a different kelvo connection; remove it, or pass --force to replace it\n");
  auto hosted = runKelvo({"mcp", "install", "claude", "--hosted", "--dry-run"}, env);
  EXPECT_EQ(hosted.exitCode, 0) << hosted.err;
  EXPECT_FALSE(fs::exists(home.path() + "/.claude.json"));
  auto forced = runKelvo({"mcp", "install", "codex", "--hosted", "--force"}, env);
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  toml = runShell("python3 -c 'import sys,tomllib; print(tomllib.load(open(sys.argv[1],\"rb\"))"
                  "[\"mcp_servers\"][\"kelvo\"])' " +
                  shellQuote(config));
  EXPECT_EQ(toml.out, "{'url': 'https://api.example.test/mcp'}\n");

  auto unknown = runKelvo({"mcp", "install", "vim"}, env);
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err, "Error: unknown client \"vim\": choose claude, cursor, codex\n");
  auto twoArgs = runKelvo({"mcp", "install", "claude", "cursor"}, env);
  EXPECT_EQ(twoArgs.exitCode, 2);
  EXPECT_NE(twoArgs.err.find("accepts 1 arg(s), received 2"), std::string::npos) << twoArgs.err;
}

}  // namespace
}  // namespace kelvo::testing
