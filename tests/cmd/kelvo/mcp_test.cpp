// `kelvo mcp` as a process: the MCP TypeScript SDK's client drives it over
// stdio against the emulator (tests/peers/mcp, installed by scripts/setup),
// and the roads that end before anything is served.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/emulator.h"
#include "tests/platform/logs.h"
#include "tests/platform/openapi.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::runShell;
using testsupport::shellQuote;

std::string sourceDir() {
  const char* s = std::getenv("KELVO_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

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
  if (runShell("command -v node >/dev/null 2>&1").status != 0) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(peer + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP TypeScript SDK is not installed in " << peer << " (scripts/setup runs npm ci there)";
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
  EXPECT_NE(r.out.find("# pass 8\n"), std::string::npos) << r.out;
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
  auto down = runKelvo({"mcp"}, env, "");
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

}  // namespace
}  // namespace kelvo::testing
