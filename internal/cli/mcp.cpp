/*
 * Builds the command that serves tools to an MCP client over the app's input and output, and its
 * install subcommand, which sets up a client's configuration. Serving requires a session first,
 * then builds an API client from it, wraps that in a registry with an empty catalogue and blocks
 * until serving ends. Installing collects the flags and the app's surroundings into one options
 * value, passes it to the installer and prints the result as JSON.
 */
#include "internal/cli/mcp.h"

#include <optional>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/session.h"
#include "internal/cli/system/system.h"
#include "internal/command/command.h"
#include "internal/mcp/api.h"
#include "internal/mcp/install.h"
#include "internal/mcp/registry.h"
#include "internal/mcp/server.h"

namespace kelvo::cli {

using core::App, core::usagef, core::noArgs, core::resolve, core::requireSession;

namespace {

Status runMCP(App& a, const Context& ctx) {
  // Checked before anything is served, so without a session the command fails at once and no
  // handshake is answered.
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  auto api = std::make_shared<mcp::HTTPAPI>();
  api->BaseURL = s->Server;
  api->Token = s->Token;
  api->UserAgent = "kelvo/" + a.Version;
  // The catalogue is discovered while serving: a client that starts the
  // server while the API does not answer still gets its handshake, and the
  // server still ends with its input.
  auto reg = mcp::NewRegistry(api, mcp::Catalog(), a.Clock, true);
  if (!reg) return fail(reg.error());
  reg->Home = a.home();
  // A client that goes away mid-answer must end the write, not the process.
  system::ignoreBrokenPipes();
  // Out carries the protocol from here on, so the failures above are returned as a status and not
  // written to it.
  return mcp::ServeDiscovering(ctx, *reg, a.Streams.In, a.Streams.Out);
}

// An empty url means that none was given; it matters only together with hosted, where the server's
// address then fills in.
struct installOptions {
  bool hosted = false;
  std::string url;
  bool force = false;
  bool dryRun = false;
};

Status runMCPInstall(App& a, const installOptions& o, const std::string& client) {
  mcp::InstallOptions in;
  in.client = client;
  in.home = a.home();
  // The function keeps a reference to the app, which is fine here because the options do not
  // outlive this call.
  in.env = [&a](std::string_view name) { return a.env().lookup(std::string(name)); };
  in.hosted = o.hosted;
  in.url = o.url;
  in.program = mcp::programPath();
  in.force = o.force;
  in.dryRun = o.dryRun;
  // The one route that resolves a session: an install that launches the local program, or one
  // given its own --url, does not depend on it.
  if (o.hosted && o.url.empty()) {
    auto s = resolve(a);
    if (!s) return fail(s.error());
    std::string server = s->Server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    // All trailing slashes are gone by now, so a server ending in "/" or "//" still gets a single
    // slash before "mcp".
    in.url = server + "/mcp";
  }
  mcp::InstallResult result;
  if (auto st = mcp::Install(in, result); !st) {
    // This one error becomes a usage error that names the file, so the installer has to fill in
    // result.path even when it fails this way. Other errors pass through unchanged.
    if (st.error().is(mcp::errAlreadyHas())) {
      return fail(usagef("{} already has a different kelvo connection; remove it, or pass --force to replace it",
                         result.path));
    }
    return st;
  }
  // A dry run takes this same path, so its outcome is printed in the same JSON form as a real
  // install.
  return a.out().write(mcp::toJSON(result) + "\n");
}

std::unique_ptr<command::Command> newMCPInstallCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("install CLIENT",
                                                "Add the Kelvo MCP server to Claude Code, Cursor or Codex");
  cmd->longHelp =
      "Writes the kelvo server into the client's user-level configuration file and leaves everything else in it as "
      "it was.\n"
      "CLIENT is claude, cursor or codex. By default the client launches `kelvo mcp` (local, acts with this "
      "machine's login);\n"
      "with --hosted it connects to the hosted server and signs in with your browser instead. The original file is "
      "kept\n"
      "beside it as FILE.kelvo-backup. A different existing kelvo entry is not replaced unless you pass --force.";
  cmd->example = "  kelvo mcp install claude\n  kelvo mcp install cursor --hosted\n  kelvo mcp install codex --dry-run";
  // The run function reads args[0] without a check and relies on this rule.
  cmd->args = command::exactArgs(1);
  cmd->validArgs = {"claude", "cursor", "codex"};
  // Owned jointly with the run function, because parsing fills the fields after this function has
  // returned.
  auto o = std::make_shared<installOptions>();
  cmd->flags().boolVar(o->hosted, "hosted", "", false, "Connect to the hosted server instead of launching kelvo mcp");
  cmd->flags().stringVar(o->url, "url", "", "", "Hosted server URL (default: this context's server plus /mcp)");
  cmd->flags().boolVar(o->force, "force", "", false, "Replace a different existing kelvo entry");
  cmd->flags().boolVar(o->dryRun, "dry-run", "", false, "Show what would change without writing");
  cmd->run = [&a, o](command::Command&, const std::vector<std::string>& args) -> Status {
    return runMCPInstall(a, *o, args[0]);
  };
  return cmd;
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
  cmd->args = noArgs;
  // The command has both a run function and a child: plain `kelvo mcp` serves, while `kelvo mcp
  // install` goes to the child. The app is captured by reference and must outlive the command.
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) -> Status { return runMCP(a, c.context()); };
  cmd->addCommand(newMCPInstallCmd(a));
  return cmd;
}

}  // namespace kelvo::cli
