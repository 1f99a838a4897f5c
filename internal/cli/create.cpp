/*
 * Builds the create command: manifests given by file, one subcommand per row of a generator table,
 * and the separate token and invite commands. A row maps flags to field paths of the new object,
 * and its optional hooks cover what a plain mapping cannot express. The table is filled once
 * before main and only read afterwards, by newCreateCmd and generatorOf. Tokens take their own
 * route, a direct POST below an existing ServiceAccount.
 */
#include "internal/cli/create.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/cli/apply.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/credentials.h"
#include "internal/cli/invite.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::noArgs, core::getter, core::sessionGetter, core::objectPath,
      core::nestedString, core::refOf;

namespace {

// The six fields of a workload's image, resources and secrets; the image
// of a sandbox has a default.
std::vector<field> workloadFields(std::string imageDefault) {
  // The values are positional: flag name, path in the object, help text, value kind, default, and
  // an optional conversion. Swapping two of the strings would still compile.
  return {
      {"image", "spec.image", "Container image", fieldString, std::move(imageDefault), {}},
      {"gpu", "spec.resources.gpu", "Accelerator TYPE[:COUNT], such as L4 or H100:8", fieldString, "", {}},
      {"cpu", "spec.resources.cpu", "vCPU floor", fieldString, "", {}},
      {"memory", "spec.resources.memory", "Memory floor, such as 16Gi", fieldString, "", {}},
      {"disk", "spec.resources.disk", "Disk floor, such as 50Gi", fieldString, "", {}},
      {"secret", "spec.secrets", "Secret to mount (repeatable)", fieldList, "", {}},
  };
}

// Keeps the order of a followed by b, so a row's own flags come before the shared ones.
std::vector<field> concat(std::vector<field> a, std::vector<field> b) {
  for (auto& f : b) a.push_back(std::move(f));
  return a;
}

// The notices after the shown-once values.
std::string apiKeyNotice(const json::Value& created) {
  std::string line = refOf(created) + " created; its key is shown only once";
  // The expiry is optional: without spec.expirationTime the sentence ends after "shown only once".
  if (std::string exp = nestedString(created, {"spec", "expirationTime"}); !exp.empty()) line += " and expires " + exp;
  return line + ".";
}

// Takes the expiry from status rather than spec, unlike apiKeyNotice, because the request carries
// only a ttl and the end time comes back from the server.
std::string enrollmentTokenNotice(const json::Value& created) {
  return fmt::format(
      "{} created. Run the command above on the host as a user who can sudo; it works once and expires {}.",
      refOf(created), nestedString(created, {"status", "expirationTime"}));
}

// Fills the table by position: kind, example, description, fields and the optional genExt. A new
// kind needs only a row here, since newCreateCmd turns each row into a subcommand. The two rows
// that start genExt with true, sshkey and enrollmenttoken, are also those with an example that
// gives no NAME.
std::vector<generator> buildGenerators() {
  std::vector<generator> rows;
  rows.push_back({"sandbox",
                  "kelvo create sandbox dev --cpu 2 --memory 4Gi --idle-timeout 10m",
                  "",
                  concat({{"idle-timeout", "spec.lifecycle.idleTimeout", "Stop after this idle time", fieldString, "", {}},
                          {"max-cost", "spec.maxCostUSD", "Spend limit in USD", fieldString, "", {}}},
                         workloadFields("kelvo/agent-tools")),
                  std::nullopt});
  rows.push_back({"workspace", "kelvo create workspace lab --gpu L4 --image kelvo/workspace-pytorch-cuda", "",
                  workloadFields(""), std::nullopt});
  rows.push_back({"volume",
                  "kelvo create volume weights --size 200Gi --access-mode ReadOnlyMany",
                  "",
                  {{"size", "spec.size", "Capacity, such as 100Gi", fieldString, "", {}},
                   {"access-mode", "spec.accessMode", "ReadWriteOnce, ReadOnlyMany or ReadWriteMany", fieldString, "", {}}},
                  std::nullopt});
  // from-literal and from-env-file both feed spec.stringData, so the two flags contribute to the
  // same map.
  rows.push_back({"secret",
                  "kelvo create secret hf --from-literal HF_TOKEN=hf_xxxxxxxxxxxxxxxx",
                  "",
                  {{"type", "spec.type", "Opaque or Registry", fieldString, "", {}},
                   {"from-literal", "spec.stringData", "KEY=VALUE (repeatable)", fieldKV, "", {}},
                   {"from-env-file", "spec.stringData", "File of KEY=VALUE lines", fieldKV, "", {}}},
                  std::nullopt});
  // The --scope-member flag of the second example is not among the fields; this row leaves it to
  // the memberFlag and scopeMember hooks.
  rows.push_back({"budget",
                  "kelvo create budget research --limit 2000 --period Monthly --scope-project research\n"
                  "kelvo create budget ada --limit 300 --period Monthly --scope-member ada@example.com",
                  "",
                  {{"limit", "spec.limitUSD", "Limit in USD", fieldString, "", {}},
                   {"period", "spec.period", "Monthly or Total", fieldString, "", {}},
                   {"scope-project", "spec.scope.project", "Limit spend of one project", fieldString, "", {}},
                   {"action", "spec.action", "Block or Notify", fieldString, "", {}}},
                  genExt{false, memberFlag, scopeMember, std::nullopt}});
  rows.push_back({"inferenceendpoint",
                  "kelvo create inferenceendpoint support-bot --model kelvo/gpt-oss-120b --rpm 120 --max-cost 5",
                  "",
                  {{"model", "spec.model", "Catalog model, as 'kelvo inference models' lists them", fieldString, "", {}},
                   {"rpm", "spec.limits.rpm", "Requests per minute", fieldInt, "", {}},
                   {"tpm", "spec.limits.tpm", "Tokens per minute", fieldInt, "", {}},
                   {"max-concurrent", "spec.limits.maxConcurrent", "Open requests", fieldInt, "", {}},
                   {"allowed-key", "spec.allowedKeys", "API key name allowed to call it (repeatable)", fieldList, "", {}},
                   {"max-cost", "spec.maxCostUSD", "Spend limit in USD", fieldString, "", {}}},
                  std::nullopt});
  // Has a hook for its flags but an empty one in the next place, and prints no secret.
  rows.push_back({"agentrun",
                  "kelvo create agentrun triage --agent researcher --prompt \"Summarize the open issues\"",
                  "",
                  {{"agent", "spec.agent", "Agent to run: one in the project, or a template of project kelvo", fieldString, "", {}},
                   {"prompt", "spec.input", "The first prompt", fieldString, "", {}},
                   {"parallelism", "spec.parallelism",
                    "Maximum concurrent subagents (1\u201332); 0 or omitted selects Auto within the Agent limit", fieldInt, "",
                    {}}},
                  genExt{false, refuseSession, {}, std::nullopt}});
  rows.push_back({"agentgroup",
                  "kelvo create agentgroup triage --agent researcher --max-active 8 --max-cost 30",
                  "",
                  {{"agent", "spec.agent", "Agent every run of the group runs", fieldString, "", {}},
                   {"max-active", "spec.limits.maxActive", "Runs that run at once", fieldInt, "", {}},
                   {"max-pending", "spec.limits.maxPending", "Unfinished runs the group admits", fieldInt, "", {}},
                   {"max-cost", "spec.maxCostUSD", "Spend limit in USD shared by every run", fieldString, "", {}}},
                  std::nullopt});
  // --expires takes a lifetime such as 720h while the field holds a point in time, so the value
  // goes through expiresIn. The genSecret names where the reply carries the key, status.token,
  // what to call it, and the function that words the notice.
  rows.push_back({"apikey",
                  "kelvo create apikey ci --scopes jobs:write,volumes:read --projects research --expires 720h",
                  "Create an API key (printed once)",
                  {{"description", "spec.description", "What the key is for (at most 256 characters)", fieldString, "", {}},
                   {"scopes", "spec.scopes",
                    "Scopes such as jobs:write, comma-separated or repeated (default: whatever your role allows)",
                    fieldCommaList, "", {}},
                   {"projects", "spec.projects", "Projects the key may reach, comma-separated or repeated (default: all)",
                    fieldCommaList, "", {}},
                   {"service-account", "spec.serviceAccountName", "Bind the key to this ServiceAccount of the project (-p)",
                    fieldString, "", {}},
                   {"expires", "spec.expirationTime", "Lifetime of the key, such as 720h (default: it does not expire)",
                    fieldString, "", expiresIn}},
                  genExt{false, apiKeyFlags, bindKeyProject, genSecret{{"status", "token"}, "key", apiKeyNotice}}});
  // --from-file names a file or standard input, but the field wants the key text, hence the
  // readPublicKey conversion. The --generate flag of the example has no field and is left to the
  // hooks.
  rows.push_back({"sshkey",
                  "kelvo create sshkey laptop --from-file ~/.ssh/id_ed25519.pub\nkelvo create sshkey --generate",
                  "Add an SSH public key, or generate a key pair and add it",
                  {{"from-file", "spec.publicKey", "OpenSSH public key file to add, or - for standard input", fieldString,
                    "", readPublicKey},
                   {"display-name", "spec.displayName", "A label for the console", fieldString, "", {}}},
                  genExt{true, sshKeyFlags, prepareSSHKey, std::nullopt}});
  // Here the value shown once is a whole install command, not a bare token. --ttl is sent as
  // typed, without the conversion that --expires of an API key needs, because the field itself is
  // a duration.
  rows.push_back({"enrollmenttoken",
                  "kelvo create enrollmenttoken --pool lab-a100 --ttl 2h",
                  "Create a token that enrolls one host into a Pool (installer printed once)",
                  {{"pool", "spec.pool", "Pool the host joins", fieldString, "", {}},
                   {"ttl", "spec.ttl", "How long the token works, such as 2h (at most 24h; default 24h)", fieldString, "", {}},
                   {"label", "spec.labels", "KEY=VALUE label copied onto the Node when it enrolls (repeatable)", fieldKV,
                    "", {}}},
                  genExt{true, enrollmentTokenFlags, nameTokenByServer,
                         genSecret{{"status", "installCommand"}, "install command", enrollmentTokenNotice}}});
  return rows;
}

// The flag values of `create token`.
struct tokenOptions {
  Duration duration{};
  std::vector<std::string> scopes;
};

// Mints a key for an existing ServiceAccount and prints it. Takes the command as well as the
// options, because only its flag set can tell a --duration that was given from one left at its
// default.
Status runCreateToken(App& a, const Context& ctx, command::Command& c, const tokenOptions& o,
                      const std::string& arg) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto sa = g.object({arg});
  if (!sa) return fail(sa.error());
  // The object reference may name any kind, so the kind is checked before a request is built from
  // it.
  if (sa->mapping->resource != "serviceaccounts") {
    return fail(usageErrorOf("tokens are minted for ServiceAccounts: use sa/NAME"));
  }
  nlohmann::json body = nlohmann::json::object();
  // Without the flag the body has no duration and the server applies its own default. An explicit
  // zero or negative value is refused instead of being mistaken for that case.
  if (c.flags().changed("duration")) {
    if (o.duration <= Duration::zero()) return fail(usageErrorOf("--duration must be positive, such as 720h"));
    body["duration"] = gotext::formatDuration(o.duration);
  }
  if (!o.scopes.empty()) body["scopes"] = o.scopes;
  nlohmann::json reply;
  // Going through rawJSON means that a call left without an answer is reported with its generated
  // key, if it has one, so the user learns that a token may exist.
  if (auto st = g.rawJSON(ctx, "POST", objectPath(sa->mapping, sa->namespace_, sa->name, {"tokens"}), {}, {}, &body,
                          &reply);
      !st) {
    return st;
  }
  std::string token = nestedString(reply, {"token"});
  // Only the token goes to standard output, so a script can capture it; the explanation follows on
  // standard error. If this write fails, the error is returned and the notice is not printed.
  if (auto st = a.out().write(printers::shown(token, a.outSink()) + "\n"); !st) return st;
  return a.errOut().write(printers::shown(fmt::format("Token for {} expires {}; it is shown only once.\n",
                                                  kube::kindRef("ServiceAccount", sa->name),
                                                  nestedString(reply, {"expirationTime"})),
                                      a.errSink()));
}

}  // namespace

// Filled during static initialisation, so the initialisers of other source files must not read it.
// It is constant afterwards, and references to its rows stay valid until the program ends.
const std::vector<generator> generators = buildGenerators();

// Meant for kinds fixed in the code: an unknown one ends the process instead of returning an
// error, so user input must not reach it unchecked.
const generator& generatorOf(std::string_view kind) {
  for (const auto& row : generators) {
    if (row.kind == kind) return row;
  }
  // The precision argument is needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "fatal: no generator for %.*s\n", static_cast<int>(kind.size()), kind.data());
  std::abort();
}

std::unique_ptr<command::Command> newCreateCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("create -f FILE | create KIND NAME [flags]",
                                                "Create resources from manifests or with a typed generator");
  // The parent command itself takes only flags; KIND is matched as a subcommand.
  cmd->args = noArgs;
  auto o = std::make_shared<createOptions>();
  manifestFlags(a, *cmd, o->files, o->rec, o->dryRun, o->output);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    auto gs = sessionGetter(a);
    if (!gs) return fail(gs.error());
    // The manifests are all loaded before createInfos is called, so one that cannot be read stops
    // the command before anything is created.
    auto infos = manifestInfos(a, c.context(), **gs, o->files, o->rec);
    if (!infos) return fail(infos.error());
    return createInfos(a, c.context(), **gs, *infos, *o);
  };
  // row is a reference into the constant table, not a copy, so a command may go on using it after
  // the loop.
  for (const auto& row : generators) cmd->addCommand(newGeneratorCmd(a, row));
  cmd->addCommand(newCreateTokenCmd(a));
  cmd->addCommand(newCreateInviteCmd(a));
  return cmd;
}

std::unique_ptr<command::Command> newCreateTokenCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("token sa/NAME", "Mint a ServiceAccount API key (printed once)");
  cmd->example = "  kelvo create token sa/ci --duration 720h --scope jobs:write";
  cmd->args = command::exactArgs(1);
  auto o = std::make_shared<tokenOptions>();
  // The zero default only stands for "not given"; runCreateToken would refuse it as a typed value.
  cmd->flags().durationVar(o->duration, "duration", "", Duration::zero(),
                           "Lifetime of the key, such as 720h (default the server's 90 days; at most 8760h)");
  cmd->flags().stringArrayVar(o->scopes, "scope", "", {},
                              "Scope such as jobs:write (repeatable; default the ServiceAccount's)");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runCreateToken(a, c.context(), c, *o, args.front());
  };
  return cmd;
}

}  // namespace kelvo::cli
