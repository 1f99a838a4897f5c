/*
 * Sends an invitation to join the organisation, and ties a budget to one member's spend. The
 * invite command reads its flags into shared options, posts them as JSON through a session getter
 * and prints a confirmation built from the reply. For budgets, memberFlag must have registered its
 * flag before scopeMember can find a value; scopeMember then turns the email address into a user
 * id through memberByEmail and merges that id into the manifest.
 */
#include "internal/cli/invite.h"

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::usagef, core::noArgs, core::getter, core::sessionGetter, core::nestedString, core::memberEmails;

namespace {

// The organisation's invitations; never below a project.
constexpr std::string_view kInvitesPath = "/apis/kelvo.dev/v1/invites";

struct inviteOptions {
  std::string email;
  std::string role;
  std::vector<std::string> projects;
};

}  // namespace

std::unique_ptr<command::Command> newCreateInviteCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("invite --email EMAIL [--role ROLE] [--projects P,...]",
                                                "Invite someone to the org by email");
  cmd->example =
      "  kelvo create invite --email ada@example.com --role Admin\n"
      "  kelvo create invite --email grace@example.com --projects research,evals";
  cmd->args = noArgs;
  // Shared with the run closure below: the flags write into these fields and the closure reads
  // them after this function has returned.
  auto o = std::make_shared<inviteOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->email, "email", "", "", "The invitee's email address; they accept by signing in with it").required =
      true;
  fs.stringVar(o->role, "role", "", "Member", "Owner, Admin, Member or Viewer");
  fs.stringSliceVar(o->projects, "projects", "", {}, "Projects the member may reach, comma-separated (default: all)");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    auto gs = sessionGetter(a);
    if (!gs) return fail(gs.error());
    // Projects start as null and become an array only if the flag was given: `--projects
    // research,evals` sends ["research","evals"], while leaving it out sends null.
    nlohmann::json body = {{"email", o->email}, {"role", o->role}, {"projects", nullptr}};
    if (c.flags().changed("projects")) body["projects"] = o->projects;
    nlohmann::json reply;
    if (auto st = (*gs)->rawJSON(c.context(), "POST", std::string(kInvitesPath), {}, {}, &body, &reply); !st) return st;
    // The values shown come from the server's reply, not from the flags.
    return a.out().write(printers::shown(
        fmt::format("Invited {} as {}; the link in their email works until {}.\n", nestedString(reply, {"spec", "email"}),
                    nestedString(reply, {"spec", "role"}), nestedString(reply, {"status", "expirationTime"})),
        a.outSink()));
  };
  return cmd;
}

void memberFlag(command::Command& cmd) {
  auto member = std::make_shared<std::string>();
  // The command holds the string so that it outlives this function; the flag registered below
  // writes into it later.
  cmd.storage.push_back(member);
  cmd.flags().stringVar(*member, "scope-member", "", "", "Limit spend of one member, by email, across every key they use");
}

Result<afterFunc> scopeMember(App&, command::Command& cmd, getter& g, json::Value& manifest, const createOptions&) {
  // An unregistered flag and an empty value are treated alike: the manifest stays as it was and no
  // member lookup is made.
  command::Flag* f = cmd.flags().lookup("scope-member");
  std::string email = f ? f->valueString() : "";
  if (email.empty()) return afterFunc{};
  auto id = memberByEmail(cmd.context(), g, email);
  if (!id) return fail(id.error());
  mergeAt(manifest, "spec.scope.selector.matchLabels", json::Value{{"kelvo.dev/created-by", *id}});
  return afterFunc{};
}

Result<std::string> memberByEmail(const Context& ctx, getter& g, std::string_view email) {
  auto members = memberEmails(ctx, g);
  if (!members) return fail(members.error());
  // The first address that matches wins, and its id is returned.
  for (const auto& [id, address] : *members) {
    if (gotext::equalFold(address, email)) return id;
  }
  return fail(usagef("--scope-member: {} is not a member of this org; `kelvo get members` lists them", email));
}

}  // namespace kelvo::cli
