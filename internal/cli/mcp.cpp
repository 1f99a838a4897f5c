#include "internal/cli/mcp.h"

#include <csignal>

#include "internal/cli/app.h"
#include "internal/cli/session.h"
#include "internal/command/command.h"
#include "internal/mcp/api.h"
#include "internal/mcp/registry.h"
#include "internal/mcp/server.h"

namespace kelvo::cli {

namespace {

Status runMCP(App& a, const Context& ctx) {
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  auto api = std::make_shared<mcp::HTTPAPI>();
  api->BaseURL = s->Server;
  api->Token = s->Token;
  api->UserAgent = "kelvo/" + a.Version;
  mcp::CallContext c;
  c.ctx = ctx;
  auto catalog = mcp::Discover(c, *api);
  if (!catalog) return fail(catalog.error());
  auto reg = mcp::NewRegistry(api, std::move(*catalog), a.Clock, true);
  if (!reg) return fail(reg.error());
  // A client that goes away mid-answer must end the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  return mcp::ServeIO(ctx, *reg, a.Streams.In, a.Streams.Out);
}

}  // namespace

std::unique_ptr<command::Command> newMCPCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("mcp", "Serve Kelvo tools to a local MCP client over stdio");
  cmd->longHelp =
      "Runs the Kelvo MCP server on standard input and output, for MCP clients that launch it as a subprocess.\n"
      "It acts with this machine's login (`kelvo login` or KELVO_API_KEY), so it can do what that credential can;\n"
      "its writes return a dry-run that the client's user confirms before anything is created. On top of the\n"
      "hosted tools it can upload the current directory as source, download outputs and copy files to and from a\n"
      "Sandbox.\n"
      "\n"
      "Connect a client with `kelvo mcp install CLIENT`, or add the hosted server from\n"
      "https://console.kelvo.dev/connect.";
  cmd->args = command::noArgs();
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) -> Status { return runMCP(a, c.context()); };
  return cmd;
}

}  // namespace kelvo::cli
