#include "internal/cli/config.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/exit.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::usagef, core::noArgs, core::loadConfig, core::modifyConfig, core::contextRef, core::setContext;

namespace {

Status runGetContexts(App& a) {
  auto c = loadConfig(a);
  if (!c) return fail(c.error());
  std::vector<std::string> names = c->contextNames();
  std::sort(names.begin(), names.end());
  const std::string current = c->currentContext();

  tabwriter::TabWriter tw(a.out(), 0, 8, 3, ' ', 0);
  const printers::Sink to = a.outSink();
  std::string text = "CURRENT\tNAME\tORG\tPROJECT\tSERVER\n";
  for (const auto& name : names) {
    auto ctx = c->context(name);
    std::string server;
    if (auto cl = c->cluster(ctx->cluster)) server = cl->server;
    // The file may have been written by anyone: its texts are cells.
    text += fmt::format("{}\t{}\t{}\t{}\t{}\n", name == current ? "*" : "", printers::shownCell(name, to),
                        printers::shownCell(contextRef(&*ctx).Org, to), printers::shownCell(ctx->namespace_, to),
                        printers::shownCell(server, to));
  }
  if (auto st = tw.write(text); !st) return st;
  return tw.flush();
}

Status runCurrentContext(App& a) {
  auto c = loadConfig(a);
  if (!c) return fail(c.error());
  if (c->currentContext().empty()) return fail(newError("no current context: run `kelvo login`"));
  return a.out().write(c->currentContext() + "\n");
}

Status runUseContext(App& a, const std::string& name) {
  Status st = modifyConfig(a, [&](kube::Config& c) -> Status {
    if (!c.context(name)) return fail(errorf("context {} not found", gotext::quote(name)));
    c.setCurrentContext(name);
    return {};
  });
  // Saved before the message, so a file that cannot be written never reads
  // as a switch that happened.
  if (!st) return st;
  return a.out().write(fmt::format("Switched to context {}.\n", gotext::quote(name)));
}

// A value with a C0 or C1 control character or DEL, which would change what
// the contexts file says once other tools read it back line by line.
bool hasControl(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80 && c <= 0x9f) return true;  // a lone byte a terminal reads as C1
    if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9f) return true;
  }
  return false;
}

Status refuseControls(std::string_view what, std::string_view value) {
  if (!hasControl(value)) return {};
  return fail(usagef("{} {}: control characters are not allowed", what, gotext::quote(value)));
}

struct setContextOptions {
  std::string project;
  std::string server;
};

Status runSetContext(App& a, command::Command& cmd, const setContextOptions& o,
                     const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (Status st = refuseControls("context name", args[0]); !st) return st;
  }
  const bool localProject = !o.project.empty() || cmd.flags().changed("project");
  if (Status st = refuseControls("--project", localProject ? o.project : a.globals().project); !st) return st;
  if (Status st = refuseControls("--server", o.server); !st) return st;

  std::string name;
  Status st = modifyConfig(a, [&](kube::Config& c) -> Status {
    name = args.empty() ? c.currentContext() : args[0];
    auto ctx = c.context(name);
    if (!ctx) return fail(errorf("context {} not found: `kelvo login` creates contexts", gotext::quote(name)));

    // An explicitly empty --project clears the namespace; the global value
    // (e.g. from --namespace) counts only when the local flag is absent.
    if (localProject)
      ctx->namespace_ = o.project;
    else if (!a.globals().project.empty())
      ctx->namespace_ = a.globals().project;

    if (!o.server.empty()) {
      std::string server = o.server;
      if (server.back() == '/') server.pop_back();
      // Rewrites the cluster, context and user entries of the name; the old
      // cluster entry stays, other contexts may still use it.
      setContext(c, name, server, contextRef(&*ctx), ctx->namespace_);
    } else {
      c.setContext(name, *ctx);
    }
    return {};
  });
  if (!st) return st;
  return a.out().write(fmt::format("Context {} modified.\n", gotext::quote(name)));
}

Status runView(App& a) {
  auto c = loadConfig(a);
  if (!c) return fail(c.error());
  // A full kubeconfig (KELVO_CONFIG may name one) holds other tools'
  // credentials: hidden as kubectl hides them.
  return a.out().write(c->redacted().write());
}

}  // namespace

std::unique_ptr<command::Command> newSetContextCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "set-context NAME [--project P] [--server URL]",
      "Change a context's project or server (NAME defaults to the current context)");
  auto o = std::make_shared<setContextOptions>();
  cmd->flags().stringVar(o->project, "project", "", "", "Project for this context");
  cmd->flags().stringVar(o->server, "server", "", "", "API server for this context");
  cmd->args = command::maximumNArgs(1);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runSetContext(a, c, *o, args);
  };
  return cmd;
}

std::unique_ptr<command::Command> newConfigCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("config", "Show and change contexts in ~/.kelvo/config");

  auto getContexts = std::make_unique<command::Command>("get-contexts", "List contexts");
  getContexts->args = noArgs;
  getContexts->run = [&a](command::Command&, const std::vector<std::string>&) { return runGetContexts(a); };
  cmd->addCommand(std::move(getContexts));

  auto current = std::make_unique<command::Command>("current-context", "Print the current context");
  current->args = noArgs;
  current->run = [&a](command::Command&, const std::vector<std::string>&) { return runCurrentContext(a); };
  cmd->addCommand(std::move(current));

  auto use = std::make_unique<command::Command>("use-context NAME", "Switch the current context");
  use->args = command::exactArgs(1);
  use->run = [&a](command::Command&, const std::vector<std::string>& args) { return runUseContext(a, args[0]); };
  cmd->addCommand(std::move(use));

  cmd->addCommand(newSetContextCmd(a));

  auto view = std::make_unique<command::Command>("view", "Print the config (keys stay in the keychain)");
  view->args = noArgs;
  view->run = [&a](command::Command&, const std::vector<std::string>&) { return runView(a); };
  cmd->addCommand(std::move(view));
  return cmd;
}

}  // namespace kelvo::cli
