/*
 * Builds the commands that change an object's desired state or stamp a request on it. Both routes
 * end in patchObject with a JSON merge patch and the word to print afterwards. The state commands
 * come from one table, while `request` and `rollout restart` share a single function that checks
 * the action's name first.
 */
#include "internal/cli/state.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/patch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli {

using core::App, core::usagef;

namespace {

// One row makes one command: verb names it, state goes into spec.state, and past is the word
// reported when the patch succeeds.
struct stateRow {
  std::string_view verb;
  std::string_view state;
  std::string_view past;
  std::string_view shortHelp;
};

constexpr stateRow kStateRows[] = {
    {"suspend", "Suspended", "suspended",
     "Suspend a Job, Pipeline, Sweep, TrainingJob or AgentRun (checkpointing first)"},
    {"resume", "Running", "resumed", "Resume a suspended run"},
    // The platform's state is spelt "Cancelled"; the word printed is "canceled".
    {"cancel", "Cancelled", "canceled", "Cancel a run, FunctionCall or Process"},
    {"start", "Running", "started", "Start a stopped Sandbox, Workspace, Function, Agent or InferenceEndpoint"},
    {"stop", "Stopped", "stopped", "Stop a Sandbox, Workspace, Function, Agent or InferenceEndpoint"},
};

// The time a request is made: UTC, whole seconds, as the annotations carry it.
std::string requestTime(App& a) { return gotext::formatRFC3339(a.Clock->now()); }

std::string requestKey(std::string_view action) { return fmt::format("kelvo.dev/{}-requested-at", action); }

// Joins the accepted actions for both the help and the error text, so an action added to
// kRequestActions shows up in each.
std::string actionList() {
  std::string out;
  for (std::string_view act : kRequestActions) {
    if (!out.empty()) out += ", ";
    out += act;
  }
  return out;
}

}  // namespace

std::vector<std::unique_ptr<command::Command>> newStateCmds(App& a) {
  std::vector<std::unique_ptr<command::Command>> cmds;
  for (const stateRow& row : kStateRows) {
    auto cmd = std::make_unique<command::Command>(std::string(row.verb) + " KIND/NAME", std::string(row.shortHelp));
    cmd->args = command::rangeArgs(1, 2);
    // Holding row by reference works because the table has static storage; a local table would be
    // gone by the time the command runs.
    cmd->run = [&a, &row](command::Command& c, const std::vector<std::string>& args) -> Status {
      nlohmann::json patch = {{"spec", {{"state", row.state}}}};
      // resume and start both write Running, but only start adds the time: `start workspace/lab`
      // sends spec.state and kelvo.dev/start-requested-at in one patch.
      if (row.verb == "start") patch["metadata"]["annotations"][requestKey("start")] = requestTime(a);
      return patchObject(a, c.context(), args, kube::PatchType::Merge, json::write(patch), row.past);
    };
    cmds.push_back(std::move(cmd));
  }
  return cmds;
}

Status request(App& a, command::Command& cmd, std::string_view action, const std::vector<std::string>& args) {
  // An unknown action would otherwise be written as an annotation under a made-up key, so it is
  // refused before a patch is built.
  if (std::find(kRequestActions.begin(), kRequestActions.end(), action) == kRequestActions.end()) {
    return fail(usagef("unknown action {}: use one of {}", gotext::quote(action), actionList()));
  }
  // For "restart" the key is kelvo.dev/restart-requested-at. Repeating the request overwrites the
  // old time, and spec is left untouched.
  nlohmann::json patch = {{"metadata", {{"annotations", {{requestKey(action), requestTime(a)}}}}}};
  return patchObject(a, cmd.context(), args, kube::PatchType::Merge, json::write(patch),
                     fmt::format("{} requested", action));
}

std::unique_ptr<command::Command> newRequestCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("request ACTION KIND/NAME", "Request an action: " + actionList());
  cmd->args = command::rangeArgs(2, 3);
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    // The first argument is the action and the rest names the object: {"drain", "KIND/NAME"}
    // passes on {"KIND/NAME"}. The range of two to three arguments keeps front() valid.
    return request(a, c, args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  };
  return cmd;
}

std::unique_ptr<command::Command> newRolloutCmd(App& a) {
  auto rollout = std::make_unique<command::Command>("rollout", "Roll out changes");
  auto restart = std::make_unique<command::Command>("restart KIND/NAME",
                                                    "Restart without a spec change (alias of `request restart`)");
  restart->args = command::rangeArgs(1, 2);
  restart->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    return request(a, c, "restart", args);
  };
  rollout->addCommand(std::move(restart));
  return rollout;
}

}  // namespace kelvo::cli
