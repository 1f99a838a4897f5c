/*
 * Runs a shell, or another command, in a Sandbox. runShell splits the arguments at "--", settles a
 * name, finds or creates the Sandbox, hands over to runExec and then decides whether the Sandbox
 * is deleted. That decision rests on whether this call created it: one that was already there is
 * never deleted here. The same field list from the sandbox generator is used to register the
 * flags, to build the manifest and to reject flags that would have no effect.
 */
#include "internal/cli/shell.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/detached.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/completion.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/create.h"
#include "internal/cli/exec.h"
#include "internal/cli/generate.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::getter, core::sessionGetter, core::isNotFound,
      core::requireSession, core::kCompletionTimeLimit, core::completeNames, core::target;

namespace {

// The clean-up delete's own limit, which an interrupt does not shorten.
constexpr auto kDeleteLimit = std::chrono::seconds(30);

// One object per command: the flags write into it during parsing and runShell reads it. keep and
// rm may not both be set, which runShell checks.
struct shellOptions {
  fieldHolders values;
  bool keep = false;
  bool rm = false;
};

// The arguments before "--" (all of them without one).
std::vector<std::string> shellTarget(const command::Command& cmd, const std::vector<std::string>& args) {
  // A negative length means there was no "--". With args {"sandbox/dev", "zsh"} and a length of 1,
  // the target is "sandbox/dev" and runShell takes "zsh" as the command.
  int dash = cmd.argsLenAtDash();
  if (dash < 0 || static_cast<std::size_t>(dash) > args.size()) return args;
  return {args.begin(), args.begin() + dash};
}

// Five characters of the lower-case base-32 alphabet from a secure source.
Result<std::string> randomSuffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char raw[5];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail(newError("no random bytes for the Sandbox name"));
  std::string out;
  // The alphabet has 32 characters and 256 is a multiple of 32, so masking with 31 favours no
  // character. Five of them give 32^5, about 33.5 million names.
  for (unsigned char c : raw) out += kAlphabet[c & 31];
  return out;
}

// Without a target the name is generated. Otherwise the text before the first slash must resolve
// to the sandboxes resource, and an argument without a slash is taken as a Sandbox name, so "dev"
// and "sandbox/dev" mean the same. "sandbox/" is refused for its empty name.
Result<std::string> shellSandboxName(getter& g, const std::vector<std::string>& target) {
  if (target.empty()) {
    auto suffix = randomSuffix();
    if (!suffix) return fail(suffix.error());
    return "shell-" + *suffix;
  }
  const std::string& arg = target.front();
  std::string word = "sandboxes", name = arg;
  if (auto slash = arg.find('/'); slash != std::string::npos) {
    word = arg.substr(0, slash);
    name = arg.substr(slash + 1);
  }
  auto m = g.resourceFor(word);
  if (!m || m->resource != "sandboxes" || name.empty()) {
    return fail(usagef("kelvo shell opens a Sandbox: want sandbox/NAME, got {}", gotext::quote(arg)));
  }
  return name;
}

// Finds the named Sandbox or creates it; true when this call created it.
Result<bool> shellSandbox(App& a, command::Command& cmd, getter& g, const kube::RESTMapping& sandboxes,
                          const fieldHolders& values, const std::string& name, bool unnamed,
                          const std::vector<field>& fields) {
  const Context& ctx = cmd.context();
  // A generated name is not looked up first; it goes straight to creation.
  if (!unnamed) {
    auto dyn = g.dynamic();
    if (!dyn) return fail(dyn.error());
    auto got = dyn->resource(sandboxes, g.s.Project).get(ctx, name);
    if (got) {
      for (const auto& f : fields) {
        // The create flags cannot change a Sandbox that is already there. One the user set
        // explicitly, such as --cpu 4, is therefore an error rather than silently ignored;
        // defaults pass.
        if (cmd.flags().changed(f.flag)) {
          return fail(usagef("sandbox/{} already exists: --{} applies only when a shell creates it", name, f.flag));
        }
      }
      return false;
    }
    // Only "not found" leads on to creation. After another failure the Sandbox may well exist, so
    // the error is returned.
    if (!isNotFound(got.error())) return fail(got.error());
  }
  auto manifest = manifestFor(a, g, "sandbox", name, fields, values, cmd.flags());
  if (!manifest) return fail(manifest.error());
  auto info = infoOf(g, ctx, "shell", *manifest);
  if (!info) return fail(info.error());
  auto created = createOne(a, ctx, g, *info, false);
  if (!created) return fail(created.error());
  if (auto st = a.errOut().write(fmt::format("sandbox/{} created\n", name)); !st) return fail(st.error());
  return true;
}

// Reports "not found" as an error like any other; deleteShellSandbox decides that it is harmless.
Status deleteSandbox(const Context& ctx, getter& g, const kube::RESTMapping& sandboxes, const std::string& name) {
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto r = dyn->resource(sandboxes, g.s.Project).remove(ctx, name);
  if (!r) return fail(r.error());
  return {};
}

// Deletes the Sandbox under a limit of its own: a Ctrl+C that ended the
// shell has cancelled the run, and the delete must still go out.
void deleteShellSandbox(App& a, const Context& ctx, getter& g, const kube::RESTMapping& sandboxes,
                        const std::string& name) {
  // withoutCancel has to come first: a timeout put directly on the run's context would already be
  // cancelled after a Ctrl+C. The new limit keeps an unreachable server from holding the command
  // open for good.
  auto [limited, cancel] = withTimeout(withoutCancel(ctx), *a.Clock, kDeleteLimit);
  Status st = deleteSandbox(limited, g, sandboxes, name);
  cancel();
  // A Sandbox that is already gone is what was wanted, so it falls through to the "deleted"
  // message. A real failure is only printed, with the command to repeat by hand, and does not
  // reach the caller.
  if (!st && !isNotFound(st.error())) {
    (void)a.errOut().write(fmt::format("sandbox/{} was not deleted ({}): run `kelvo delete sandbox/{}`\n", name,
                                       st.error().what(), name));
    return;
  }
  (void)a.errOut().write(fmt::format("sandbox/{} deleted\n", name));
}

// Offers names for the first argument only. Without a session it gives an empty list rather than
// an error, and file names are switched off in each case.
command::Completions completeSandboxes(App& a, command::Command& cmd, const std::vector<std::string>& args) {
  command::Completions none{{}, command::ShellCompDirectiveNoFileComp};
  if (!args.empty()) return none;
  auto s = requireSession(a);
  if (!s) return none;
  auto [ctx, cancel] = withTimeoutOnFirstUse(cmd.context(), *a.Clock, kCompletionTimeLimit);
  getter g(a, std::move(*s));
  for (std::string& n : completeNames(g, ctx, "sandboxes")) none.candidates.push_back("sandbox/" + n);
  cancel();
  return none;
}

Status runShell(App& a, command::Command& cmd, const shellOptions& o, const std::vector<std::string>& args) {
  std::vector<std::string> targets = shellTarget(cmd, args);
  if (targets.size() > 1) {
    return fail(usagef("kelvo shell takes one Sandbox, got {}: kelvo shell sandbox/NAME [-- COMMAND...]",
                       targets.size()));
  }
  if (o.keep && o.rm) return fail(usageErrorOf("--keep and --rm are exclusive"));
  // Everything after the targets is the remote command. Without "--" the targets take all
  // arguments, so this is empty and bash is used.
  std::vector<std::string> remote(args.begin() + static_cast<std::ptrdiff_t>(targets.size()), args.end());
  if (remote.empty()) remote = {"bash"};

  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto name = shellSandboxName(**g, targets);
  if (!name) return fail(name.error());
  // Resolved now: after a Ctrl+C the run's context can reach nothing.
  auto sandboxes = (*g)->resourceFor("sandboxes");
  if (!sandboxes) return fail(sandboxes.error());
  bool unnamed = targets.empty();
  const auto& fields = generatorOf("sandbox").fields;
  auto created = shellSandbox(a, cmd, **g, *sandboxes, o.values, *name, unnamed, fields);
  if (!created) return fail(created.error());
  // Can be checked only now, since the lookup in shellSandbox is what tells whether the Sandbox
  // was there. Returning here leaves the existing one untouched and opens no shell.
  if (o.rm && !*created) {
    return fail(usagef(
        "sandbox/{} already exists; --rm only deletes a Sandbox this command creates: use `kelvo delete sandbox/{}`",
        *name, *name));
  }

  int fd = a.in().fd();
  // A terminal is requested only when standard input is one, so piped input runs without it.
  // IsTerminal may be unset, which counts as no terminal.
  bool tty = fd >= 0 && a.IsTerminal && a.IsTerminal(fd);
  // Kept rather than returned at once, so that the clean-up below also runs after a failed or
  // interrupted shell. The command ends with this result whatever the delete does.
  Status result = runExec(a, cmd.context(), {"sandbox/" + *name}, remote, true, tty, target{});

  if (*created) {
    // A named Sandbox goes only with --rm, an unnamed one unless --keep is set. A named one
    // created without --rm stays with no message, as the user already knows its name.
    if (o.rm || (unnamed && !o.keep)) {
      deleteShellSandbox(a, cmd.context(), **g, *sandboxes, *name);
    } else if (unnamed) {
      (void)a.errOut().write(
          fmt::format("sandbox/{} stays: `kelvo shell sandbox/{}` opens it again.\n", *name, *name));
    }
  }
  return result;
}

}  // namespace

std::unique_ptr<command::Command> newShellCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("shell [sandbox/NAME] [flags] [-- COMMAND...]",
                                                "Open an interactive shell in a Sandbox, creating it if it is not there");
  cmd->longHelp =
      "shell opens a terminal in a Sandbox. A name that does not exist yet is created from the same flags as `kelvo "
      "create sandbox` (image kelvo/agent-tools unless --image says otherwise), and the Sandbox stays after the shell "
      "exits, so the next `kelvo shell` finds /workspace as you left it; --rm deletes a Sandbox this command created "
      "when the shell exits. Without a name the shell gets a Sandbox of its own, which is deleted when it exits unless "
      "--keep is set. The command after -- replaces bash.";
  cmd->example =
      "  kelvo shell sandbox/dev\n"
      "  kelvo shell sandbox/dev --cpu 4 --memory 8Gi\n"
      "  kelvo shell sandbox/dev --rm\n"
      "  kelvo shell\n"
      "  kelvo shell sandbox/dev -- zsh";
  auto o = std::make_shared<shellOptions>();
  // The holders belong to this field list; runShell fetches the list from the same generator again
  // and passes both on to manifestFor.
  o->values = registerFields(cmd->flags(), generatorOf("sandbox").fields);
  cmd->flags().boolVar(o->keep, "keep", "", false, "Without a name: keep the Sandbox after the shell exits");
  cmd->flags().boolVar(o->rm, "rm", "", false, "Delete the Sandbox when the shell exits (only one this command created)");
  cmd->validArgsFunction = [&a](command::Command& c, const std::vector<std::string>& args, std::string_view) {
    return completeSandboxes(a, c, args);
  };
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runShell(a, c, *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
