/*
 * Assembles the command tree and the shortcut that sends Python app targets straight to their
 * runner. newCommandTree joins the two: the tree from newRoot and a closure that tests the raw
 * words with pythonShortcut. Everything here holds the App by reference, so the App must outlive
 * the tree. The global flags write into the App's globals, and the root's pre-run hook reads them
 * back to wrap the App's transport, which has to happen before a command sends its requests.
 */
#include "internal/cli/root.h"

#include <optional>

#include "internal/cli/agentrun.h"
#include "internal/cli/apiresources.h"
#include "internal/cli/apply.h"
#include "internal/cli/auth.h"
#include "internal/cli/billing.h"
#include "internal/cli/cloud.h"
#include "internal/cli/config.h"
#include "internal/cli/convert.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/completion.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/cp.h"
#include "internal/cli/create.h"
#include "internal/cli/describe.h"
#include "internal/cli/edit.h"
#include "internal/cli/events.h"
#include "internal/cli/exec.h"
#include "internal/cli/explain.h"
#include "internal/cli/get.h"
#include "internal/cli/inference.h"
#include "internal/cli/login.h"
#include "internal/cli/logs.h"
#include "internal/cli/mcp.h"
#include "internal/cli/open.h"
#include "internal/cli/patch.h"
#include "internal/cli/pool.h"
#include "internal/cli/portforward.h"
#include "internal/cli/python.h"
#include "internal/cli/run.h"
#include "internal/cli/scaffold.h"
#include "internal/cli/shell.h"
#include "internal/cli/ssh.h"
#include "internal/cli/state.h"
#include "internal/cli/top.h"
#include "internal/cli/usage.h"
#include "internal/cli/version.h"
#include "internal/cli/volume.h"
#include "internal/cli/wait.h"
#include "internal/cli/whoami.h"

namespace kelvo::cli {

using core::App, core::globalFlags, core::usageErrorOf, core::registerCompletions;

Error flagError(command::Command&, const Error& err) { return usageErrorOf(err.what()); }

namespace {

// With --verbose, the request log sits outside every other transport layer
// (the App's own hook included), so it sees each request once with the
// status the inner layers produced.
Status verbosePreRun(App& a) {
  if (!a.globals().verbose) return {};
  // The present hook is copied before a.Transport is replaced. Reading a.Transport inside the
  // lambda instead would make the new hook call itself without end.
  transport::WrapTransport previous = a.Transport;
  std::shared_ptr<Writer> errOut = a.Streams.ErrOut;
  a.Transport = [previous, errOut](transport::RoundTripperPtr next) {
    // The earlier hook wraps first and the log wraps its result, which puts the log outermost. In
    // the other order the log would miss whatever that hook changes or answers by itself.
    if (previous) next = previous(std::move(next));
    return transport::withRequestLog(std::move(next), errOut);
  };
  return {};
}

void addGlobalFlags(App& a, command::Command& root) {
  // A reference, not a copy: the flags write straight into the App's globals, where verbosePreRun
  // later looks for them.
  globalFlags& g = a.globals();
  command::FlagSet& fs = root.persistentFlags();
  fs.stringVar(g.context, "context", "", "", "Context from the config file to use");
  fs.stringVar(g.org, "org", "", "", "Organization (selects the context for that org)");
  fs.stringVar(g.project, "project", "p", "", "Project to work in");
  // An alias for kubectl habits: it writes the same field, so the one given
  // last wins.
  fs.stringVar(g.project, "namespace", "n", "", "Alias of --project").hidden = true;
  fs.boolVar(g.verbose, "verbose", "v", false, "Log each API request (never credentials)");
}

}  // namespace

std::unique_ptr<command::Command> newRoot(App& a) {
  auto root = std::make_unique<command::Command>("kelvo", "Run compute Jobs on Kelvo");
  root->longHelp = "kelvo submits and manages Kelvo resources: Jobs, Sandboxes, Functions, Agents and more.";
  // The verbose flag is read when a command runs, because no flag has been parsed yet while the
  // tree is being built.
  root->persistentPreRun = [&a](command::Command&, const std::vector<std::string>&) { return verbosePreRun(a); };
  addGlobalFlags(a, *root);
  root->flagErrorFunc = flagError;

  // The top-level commands in their fixed order of construction; each
  // command family takes its place here as it is built.
  std::vector<std::unique_ptr<command::Command>> first;
  first.push_back(newLoginCmd(a));
  first.push_back(newLogoutCmd(a));
  first.push_back(newWhoamiCmd(a));
  first.push_back(newAuthCmd(a));
  first.push_back(newConfigCmd(a));
  first.push_back(newGetCmd(a));
  first.push_back(newDescribeCmd(a));
  first.push_back(newApplyCmd(a));
  first.push_back(newCreateCmd(a));
  first.push_back(newDeleteCmd(a));
  first.push_back(newPatchCmd(a));
  first.push_back(newLabelCmd(a, "label"));
  first.push_back(newLabelCmd(a, "annotate"));
  first.push_back(newEditCmd(a));
  first.push_back(newDiffCmd(a));
  first.push_back(newExplainCmd(a));
  first.push_back(newLogsCmd(a));
  first.push_back(newExecCmd(a));
  first.push_back(newShellCmd(a));
  first.push_back(newAttachCmd(a));
  first.push_back(newCpCmd(a));
  first.push_back(newPortForwardCmd(a));
  first.push_back(newWaitCmd(a));
  first.push_back(newEventsCmd(a));
  first.push_back(newTopCmd(a));
  first.push_back(newOpenCmd(a));
  first.push_back(newAPIResourcesCmd(a));
  first.push_back(newVersionCmd(a));
  first.push_back(newRequestCmd(a));
  first.push_back(newRolloutCmd(a));
  first.push_back(newRunCmd(a));
  first.push_back(newMCPCmd(a));
  first.push_back(newBillingCmd(a));
  first.push_back(newInitCmd(a));
  first.push_back(newConvertCmd(a));
  first.push_back(newPythonCmd(a, "deploy"));
  first.push_back(newPythonCmd(a, "serve"));
  first.push_back(newSecretCmd(a));
  first.push_back(newVolumeCmd(a));
  // Each pointer is moved into the root, so first holds only nulls after this loop and must not be
  // used again.
  for (auto& c : first) root->addCommand(std::move(c));
  for (auto& c : newStateCmds(a)) root->addCommand(std::move(c));
  addBillingGetCmds(a, *root);
  root->addCommand(newAgentRunCmd(a));
  root->addCommand(newInferenceCmd(a));
  root->addCommand(newPoolCmd(a));
  root->addCommand(newCloudCmd(a));
  root->addCommand(newSSHCmd(a));
  root->addCommand(newSSHProxyCmd(a));
  root->addCommand(newSSHKnownHostCmd(a));
  // Comes after the last addCommand, so the tree handed over is complete.
  registerCompletions(a, *root);
  return root;
}

// Looks only at the first two raw words. "run app.py::main --x" gives the verb run and the
// arguments app.py::main and --x, with no flag parsed on the way. "run --gpu L4 app.py" gives
// nothing, since the second word is a flag, and is left to the command tree.
std::optional<pythonCall> pythonShortcut(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& verb = args[0];
  if (!isPythonVerb(verb)) return std::nullopt;
  if (!isPythonTarget(args[1])) return std::nullopt;
  return pythonCall{verb, std::vector<std::string>(args.begin() + 1, args.end())};
}

// Converts to a non-empty function, so the test in newCommandTree holds and the shortcut is
// installed.
PythonRunner pythonRunner() { return runPython; }

core::commandTree newCommandTree(App& a) {
  core::commandTree tree{newRoot(a), nullptr};
  if (PythonRunner runner = pythonRunner()) {
    tree.shortcut = [&a, runner](const std::vector<std::string>& args) -> core::commandTree::runner {
      auto py = pythonShortcut(args);
      // A null runner says that the words are no Python call.
      if (!py) return nullptr;
      // The closure owns the parsed verb and arguments, because args is a reference that may be
      // gone by the time it is called.
      return [&a, runner, py = std::move(*py)](const Context& ctx) { return runner(a, ctx, py.verb, py.args); };
    };
  }
  return tree;
}

}  // namespace kelvo::cli
