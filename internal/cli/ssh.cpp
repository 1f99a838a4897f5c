/*
 * Runs the ssh command for Workspaces and reserved servers, and answers the calls OpenSSH makes
 * back into the program for host keys and transport. The visible command starts from the current
 * session, gathers options and hands them on, or, for a reserved server, authorizes it, saves an
 * entry and runs ssh itself. The hidden commands start from a host name and an account binding:
 * they rebuild a session, check it against the server, authorize the target and only then print a
 * key or carry bytes. Requests go through a getter tied to one session, so the session must be
 * settled before its getter is made.
 */
#include "internal/cli/ssh.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/native.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/login.h"
#include "internal/cli/system/system.h"
#include "internal/cli/whoami.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/ids/ids.h"
#include "internal/proc/proc.h"
#include "internal/records/fields.h"
#include "internal/workspaces/sshcli/openssh.h"
#include "internal/workspaces/sshcli/proxy.h"
#include "internal/workspaces/sshcli/sshkey.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usageErrorOf, core::getter, core::newGetter, core::nestedString,
      core::configPath, core::loadConfigFile, core::contextRef, core::contextName, core::session, core::requireSession,
      core::loadKey;

namespace {

const kube::RESTMapping kWorkspaces{"kelvo.dev", "v1", "workspaces", "Workspace", true};
const kube::RESTMapping kReservedHosts{"kelvo.dev", "v1", "reservedhosts", "ReservedHost", true};
// Keys are listed and posted at this one path with no project in it, unlike the two kinds above,
// whose requests name a project.
constexpr std::string_view kSSHKeysPath = "/apis/kelvo.dev/v1/sshkeys";

// Hands back a reference to one of its arguments, so a result that may refer to a temporary must
// be used within the same expression. When both are empty the result is the empty b.
const std::string& firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// Strips every trailing slash, so "host//" becomes "host". Enrolment and the bound session both do
// this before calling identitySubject; if only one did, a server saved with a slash would give a
// different subject from the one enrolled.
std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Both halves matter: a reply without a user is refused, and so is one that names a user together
// with a service account.
bool personal(const whoami& w) { return !w.User.empty() && w.ServiceAccount.empty(); }

sshcli::LookPath lookPathOf(App& a) {
  if (a.LookPath) return a.LookPath;
  return proc::findProgram;
}

// The path ends up in entries that OpenSSH uses later from any working directory, so a relative
// one would point elsewhere by then. The clean-up is purely textual: "a/../b" becomes "b" and
// links are not resolved.
Result<std::string> absoluteConfigPath(App& a) {
  std::error_code ec;
  auto p = std::filesystem::absolute(nativePath(configPath(a)), ec);
  if (ec) return fail(newError("contexts file " + configPath(a) + ": " + ec.message()));
  return utf8Of(p.lexically_normal());
}

// The account the hidden commands were written for.
struct binding {
  // Either all three are empty (no binding) or all three are set; workspaceSSHSession refuses
  // anything in between.
  std::string configFile, account, fingerprint;
};

// newSSHCmd refuses a command line that gives both flags, even with the value false, so at most
// one of these is true when runSSHCmd reads them.
struct sshOptions {
  bool config = false;
  bool setup = false;
};

Status runSSHCmd(App& a, const Context& ctx, const sshOptions& flags, const std::vector<std::string>& args);
Status sshReservedHost(App& a, const Context& ctx, getter& g, const std::string& id, sshcli::Options o);
Result<sshcli::Entry> PrepareHost(const Context& ctx, sshcli::API& api, const std::string& account,
                                  const sshcli::Options& o, const api::v1::ReservedHostConnect& connect);
Status runSSH(App& a, const Context& ctx, const std::vector<std::string>& argv);
Result<session> workspaceSSHSession(App& a, const Context& ctx, const binding& b, const sshcli::Target& t);
Result<api::v1::Workspace> authorizeWorkspaceSSH(App& a, const Context& ctx, getter& g, std::string_view fingerprint,
                                                 const sshcli::Target& t);

// The flags write straight into the strings of b, so b must live as long as cmd; hiddenCmd sees to
// that by holding it in the run closure.
void bindingFlags(command::Command& cmd, binding& b) {
  cmd.flags().stringVar(b.configFile, "config-file", "", "", "Saved CLI config");
  cmd.flags().stringVar(b.account, "account", "", "", "Enrolled human account");
  cmd.flags().stringVar(b.fingerprint, "fingerprint", "", "", "Enrolled public-key fingerprint");
}

// The common start of the hidden commands: the host as a target and the
// session the block was written for.
struct hiddenStart {
  sshcli::Target target;
  std::shared_ptr<getter> g;
};
// The host is parsed first, so a malformed one ends as a usage error before any config is read or
// request sent. The parsed target then decides the session's organization and project.
Result<hiddenStart> startHidden(App& a, const Context& ctx, const binding& b, const std::string& host) {
  auto t = sshcli::ParseTarget(host);
  if (!t) return fail(usageErrorOf(t.error().what()));
  auto s = workspaceSSHSession(a, ctx, b, *t);
  if (!s) return fail(s.error());
  return hiddenStart{*t, newGetter(a, *s)};
}

// One authorized-keys line of a host key, or nothing when it is not
// exactly one key.
std::optional<std::string> hostKeyLine(const std::string& key) {
  auto k = sshcli::ParseAuthorizedKey(key);
  // Anything but white space after the first key means more than one line, which is refused
  // instead of silently using the first.
  if (!k || !trimSpace(k->rest).empty()) return std::nullopt;
  // The line is rebuilt from the wire bytes and not echoed from the server's string, so nothing
  // else in that string reaches the output.
  return sshcli::AuthorizedLine(k->wire);
}

}  // namespace

// --- The server API. ---

Result<bool> workspaceAPI::sshKeyRegistered(const Context& ctx, std::string_view fingerprint,
                                            const std::vector<std::string>& allowed) {
  nlohmann::json list;
  if (auto st = g_.rawJSON(ctx, "GET", std::string(kSSHKeysPath), {}, {}, nullptr, &list); !st) {
    return fail(st.error());
  }
  const auto items = list.find("items");
  // A reply without an items array counts as "not registered", not as an error.
  if (items == list.end() || !items->is_array()) return false;
  for (const auto& item : *items) {
    if (nestedString(item, {"status", "fingerprint"}) != fingerprint) continue;
    // No names given means that the fingerprint alone is enough.
    if (allowed.empty()) return true;
    std::string name = nestedString(item, {"metadata", "name"});
    // A wrong name does not end the search, since the same fingerprint may be listed again: with
    // allowed {"lab"}, keys named "old" and then "lab" still give true.
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return true;
  }
  return false;
}

Status workspaceAPI::EnsureSSHKey(const Context& ctx, const std::string& publicKey) {
  auto key = sshcli::ParseAuthorizedKey(publicKey);
  if (!key) return fail(key.error());
  // Keys are compared by the fingerprint of their wire bytes, so a different comment in the text
  // of publicKey does not lead to a second registration.
  const std::string fingerprint = sshcli::Fingerprint(key->wire);
  auto known = sshKeyRegistered(ctx, fingerprint, {});
  if (!known) return fail(known.error());
  if (*known) return {};
  nlohmann::json body = {
      {"apiVersion", "kelvo.dev/v1"},
      {"kind", "SSHKey"},
      {"metadata", {{"name", sshcli::sshKeyName(key->wire)}}},
      {"spec", {{"displayName", std::string(sshcli::kSSHKeyDisplayName)}, {"publicKey", publicKey}}},
  };
  auto posted = g_.rawJSON(ctx, "POST", std::string(kSSHKeysPath), {}, {}, &body, nullptr);
  if (posted) return {};
  // Another enrolment may have registered it meanwhile.
  auto after = sshKeyRegistered(ctx, fingerprint, {});
  // Only a listing that shows the key turns the failed POST into success. If the listing fails too
  // or lacks the key, the caller gets the POST's error, which is the one that explains the
  // refusal.
  if (after && *after) return {};
  return posted;
}

Status workspaceAPI::Start(const Context& ctx, const std::string& project, const std::string& name) {
  auto dyn = g_.dynamic();
  if (!dyn) return fail(dyn.error());
  // Cut to whole seconds, so 12:00:05.9 is written as 12:00:05.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(a_.Clock->now());
  // The merge patch touches these two fields and leaves the rest of the object alone. A new time
  // in the annotation marks a fresh request even when spec.state already reads Running.
  nlohmann::json patch = {
      {"metadata", {{"annotations", {{"kelvo.dev/start-requested-at", gotext::formatRFC3339(at)}}}}},
      {"spec", {{"state", "Running"}}},
  };
  auto r = dyn->resource(kWorkspaces, project).patch(ctx, name, kube::PatchType::Merge, patch.dump());
  if (!r) return fail(r.error());
  return {};
}

Result<api::v1::Workspace> workspaceAPI::Workspace(const Context& ctx, const std::string& project,
                                                   const std::string& name) {
  auto dyn = g_.dynamic();
  if (!dyn) return fail(dyn.error());
  auto obj = dyn->resource(kWorkspaces, project).get(ctx, name);
  if (!obj) return fail(obj.error());
  api::v1::Workspace w;
  if (auto st = records::decode(*obj, w); !st) {
    return fail(wrapWith(fmt::format("decode workspace/{}: {}", name, st.error().what()), st.error()));
  }
  return w;
}

// --- Enrolment. ---

Result<std::string> executablePath() { return system::executablePath(); }

Status enrollWorkspaceSSH(App& a, const Context& ctx, const std::string& server, const std::vector<loginKey>& keys,
                          const std::string& context) {
  // Probing first means that a computer without a usable OpenSSH is turned away before any account
  // is looked up or enrolled.
  if (auto st = sshcli::ProbeOpenSSH(ctx, lookPathOf(a)); !st) return st;
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  auto config = absoluteConfigPath(a);
  if (!config) return fail(config.error());
  // Accounts are enrolled one after another, and a failure does not undo the earlier ones: if the
  // second of three keys fails, the first stays enrolled and the third is not tried.
  for (const loginKey& k : keys) {
    // Built by hand from the key just obtained, so whoami answers for that key and not for
    // whichever context is current.
    session s;
    s.Server = withoutTrailingSlash(server);
    s.Token = k.Key;
    s.Org = k.Org;
    s.Project = k.Project.empty() ? "default" : k.Project;
    getter g(a, s);
    auto who = fetchWhoami(a, ctx, g);
    if (!who) return fail(who.error());
    if (!personal(*who)) {
      return fail(newError("Workspace SSH enrollment requires a personal account; sign in with `kelvo login`"));
    }
    // The server's own name for the organization wins, then the name from sign-in, then the
    // identifier. With both names empty and k.Org "acme", the label is contextName("acme").
    const std::string org = contextName(firstNonEmpty(who->OrgName, firstNonEmpty(k.OrgName, k.Org)));
    // The host is made up and the parsed result dropped; this only tests that the label can stand
    // in a host name, before Enroll puts it to use.
    if (auto t = sshcli::ParseTarget("workspace.default." + org + ".kelvo"); !t) return fail(t.error());
    sshcli::Options o;
    o.Home = a.home();
    o.Executable = *exe;
    o.ConfigFile = *config;
    // The fallback leaves out the whoami name that o.Org prefers, so the two can differ. A bound
    // hidden command looks its context up by name in the config file, so this has to be a name
    // saved there.
    o.Context = !context.empty() ? context : contextName(firstNonEmpty(k.OrgName, k.Org));
    o.Org = org;
    // Ties the local identity to server and user together. PrepareHost and workspaceSSHSession
    // derive the same subject to find it again, so its inputs must stay the same in all three
    // places.
    o.Subject = sshcli::identitySubject(s.Server, who->User);
    o.Clock = a.Clock;
    workspaceAPI api(a, g);
    if (auto st = sshcli::Enroll(ctx, api, who->User, o); !st) return st;
  }
  return {};
}

// --- ssh. ---

std::unique_ptr<command::Command> newSSHCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("ssh workspace/NAME|node/ID [-- COMMAND...]",
                                                "Connect to a Workspace or reserved physical server over SSH");
  cmd->longHelp =
      "ssh uses the account-bound connection rule installed by kelvo login for <name>.<project>.<org>.kelvo (so "
      "plain ssh, scp, rsync and VS Code Remote-SSH work too) and connects. A Workspace stopped by idle, schedule or "
      "credits starts when you connect; one you stopped needs `kelvo start`. Sign in once per computer with kelvo "
      "login to create a local SSH key and register only its public key. Use --setup to repair SSH enrollment "
      "without starting or connecting to any Workspace. For an assigned physical server, use node/ID to save an "
      "exact .kelvo-host connection and enter its operating system under the reservation's fixed login user. Use "
      "--config to save and print that entry without connecting.";
  cmd->example =
      "  kelvo login\n  kelvo ssh workspace/lab\n  kelvo ssh workspace/lab -- nvidia-smi\n"
      "  kelvo ssh node/<node-id> --config";
  cmd->args = command::minimumNArgs(1);
  // Parsing fills this after the function has returned; the copy of the pointer in the run closure
  // keeps it alive until then.
  auto o = std::make_shared<sshOptions>();
  cmd->flags().boolVar(o->config, "config", "", false, "Print the ~/.ssh/config entry instead of connecting");
  cmd->flags().boolVar(o->setup, "setup", "", false,
                       "Repair this account's SSH setup for all Workspaces without starting or connecting");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    // The two flags exclude each other, with the framework's own words.
    if (c.flags().changed("config") && c.flags().changed("setup")) {
      return fail(newError(
          "if any flags in the group [config setup] are set none of the others can be; [config setup] were all set"));
    }
    return runSSHCmd(a, c.context(), *o, args);
  };
  return cmd;
}

namespace {

Status runSSHCmd(App& a, const Context& ctx, const sshOptions& flags, const std::vector<std::string>& args) {
  if (flags.setup && args.size() > 1) {
    return fail(usageErrorOf("--setup prepares this computer and does not take a remote command"));
  }
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  // Connecting goes on with the bare name when the program's path cannot be found, whereas
  // enrolment treats that as an error.
  std::string exe = executablePath().value_or("kelvo");
  auto config = absoluteConfigPath(a);
  if (!config) return fail(config.error());
  if (flags.setup) {
    // Setup concerns the account, so apart from this prefix the target named on the command line
    // plays no part in it.
    if (args[0].starts_with("node/")) {
      return fail(usageErrorOf("use --config to set up a reserved server connection without connecting"));
    }
    // The session already holds a working token, so it stands in for a fresh sign-in. Its one
    // organization value fills both fields, and passing its context on binds the blocks to the
    // context in use.
    loginKey k;
    k.Org = s->Org;
    k.OrgName = s->Org;
    k.Key = s->Token;
    if (auto st = enrollWorkspaceSSH(a, ctx, s->Server, {k}, s->Context); !st) return st;
    return a.out().write("SSH is ready on this computer for your Workspaces. No Workspace was started.\n");
  }
  auto g = newGetter(a, *s);
  sshcli::Options o;
  o.Project = s->Project;
  o.Org = s->Org;
  o.Home = a.home();
  o.Executable = exe;
  o.ConfigFile = *config;
  o.PrintConfig = flags.config;
  // The first argument is the target and the rest is the remote command: {"workspace/lab",
  // "nvidia-smi"} leaves {"nvidia-smi"}. The command requires one argument, so begin() + 1 is in
  // range.
  o.Args.assign(args.begin() + 1, args.end());
  // Input without a descriptor, or an App without a terminal test, counts as not interactive.
  o.Interactive = a.IsTerminal && a.in().fd() >= 0 && a.IsTerminal(a.in().fd());
  o.Stdin = &a.in();
  o.Stdout = &a.out();
  o.Stderr = &a.errOut();
  o.StderrSink = a.errSink();
  // The closure holds a and ctx by reference, so o and its copies must not be kept beyond this
  // call.
  o.Exec = [&a, &ctx](const std::vector<std::string>& argv) { return runSSH(a, ctx, argv); };
  o.Clock = a.Clock;
  // Five is the length of "node/", so only the identifier is passed on.
  if (args[0].starts_with("node/")) return sshReservedHost(a, ctx, *g, args[0].substr(5), o);
  workspaceAPI api(a, *g);
  return sshcli::SSH(ctx, api, args[0], o);
}

// argv is laid out as program, host, remote words, and needs at least the first two. {"ssh", HOST,
// "nvidia-smi"} connects to HOST and runs {"nvidia-smi"}; argv[0] is not used, since the program
// is found through lookPathOf.
Status runSSH(App& a, const Context& ctx, const std::vector<std::string>& argv) {
  std::vector<std::string> remote(argv.begin() + 2, argv.end());
  auto code = sshcli::RunOpenSSH(ctx, lookPathOf(a), argv[1], remote);
  if (!code) return fail(code.error());
  // A non-zero status travels as an exit error, so a remote command ending with 3 makes this
  // command end with 3 as well.
  if (*code != 0) return fail(exitWith(*code));
  return {};
}

Status sshReservedHost(App& a, const Context& ctx, getter& g, const std::string& id, sshcli::Options o) {
  auto who = fetchWhoami(a, ctx, g);
  if (!who) return fail(who.error());
  if (!personal(*who)) return fail(newError("reserved server SSH requires a personal account; run `kelvo login`"));
  // Replaces the session's organization with the label of the one the server reports; the target
  // and the check in PrepareHost both rest on it.
  o.Org = contextName(who->OrgName);
  o.Context = g.s.Context;
  o.Subject = sshcli::identitySubject(g.s.Server, who->User);
  // This is the target the user asked for, put together locally; authorizeReservedHostSSH compares
  // it with the host name the server returns.
  sshcli::Target t{id, g.s.Project, o.Org, true};
  auto host = authorizeReservedHostSSH(ctx, g, t);
  if (!host) return fail(host.error());
  workspaceAPI api(a, g);
  // Connect can be dereferenced because reservedHost fails when it is missing. Authorization comes
  // before this call, so a refused server leaves no key registered and no entry written.
  auto e = PrepareHost(ctx, api, who->User, o, *host->status.Connect);
  if (!e) return fail(e.error());
  // Printing happens after PrepareHost, so --config also registers the key and saves the entry; it
  // only skips the connection.
  if (o.PrintConfig) return o.Stdout->write(e->String());
  std::vector<std::string> argv{"ssh", e->Host};
  argv.insert(argv.end(), o.Args.begin(), o.Args.end());
  return o.Exec(argv);
}

Result<sshcli::Entry> PrepareHost(const Context& ctx, sshcli::API& api, const std::string& account,
                                  const sshcli::Options& o, const api::v1::ReservedHostConnect& connect) {
  auto t = sshcli::ParseTarget(connect.Host);
  // The host name comes from the server and is about to become a local ssh entry, so it must be a
  // reserved host of exactly this organization and project. The empty checks keep out an entry
  // that could not be bound to an account later.
  if (!t || !t->Reserved || t->Org != o.Org || t->Project != o.Project || o.Subject.empty() || o.Context.empty() ||
      account.empty()) {
    return fail(newError(
        "reserved server SSH requires a saved personal login for this organization; run `kelvo login`"));
  }
  auto id = sshcli::localIdentity(o.Home, o.Subject);
  if (!id) return fail(id.error());
  // Registered before the entry is written, so a failure here leaves no entry pointing at a key
  // the server does not know.
  if (auto st = api.EnsureSSHKey(ctx, id->publicKey); !st) return fail(st.error());
  auto key = sshcli::ParseAuthorizedKey(id->publicKey);
  if (!key) return fail(key.error());
  sshcli::Entry e;
  e.Host = connect.Host;
  e.User = connect.LoginUser;
  e.Executable = o.Executable;
  e.ConfigFile = o.ConfigFile;
  e.Context = o.Context;
  // Account and fingerprint are stored as a pair because the hidden commands check both again on
  // each bound connection.
  e.Account = account;
  e.IdentityFile = id->path;
  e.Fingerprint = sshcli::Fingerprint(key->wire);
  auto clock = o.Clock ? o.Clock : realClock();
  if (auto st = sshcli::WriteConfig(sshcli::Paths(o.Home).first, e, *clock, ctx); !st) return fail(st.error());
  return e;
}

}  // namespace

Result<api::v1::ReservedHost> reservedHost(const Context& ctx, getter& g, const std::string& id) {
  // Checks the identifier's form before it becomes part of a request, so a plain host name fails
  // as a usage error without a call to the server.
  if (!ids::ParseAs("nod", id)) return fail(usageErrorOf("reserved server SSH requires node/<node ID>"));
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  auto obj = dyn->resource(kReservedHosts, g.s.Project).get(ctx, id);
  if (!obj) return fail(obj.error());
  api::v1::ReservedHost h;
  if (auto st = records::decode(*obj, h); !st) return fail(st.error());
  // The object must echo the name and project asked for. Testing Connect here is what lets the
  // callers dereference it without a test of their own.
  if (h.metadata.name != id || h.metadata.namespace_ != g.s.Project || !h.status.Connect) {
    return fail(newError("reserved server connection details are unavailable"));
  }
  return h;
}

Result<api::v1::ReservedHost> authorizeReservedHostSSH(const Context& ctx, getter& g, const sshcli::Target& t) {
  auto h = reservedHost(ctx, g, t.Name);
  if (!h) return fail(h.error());
  auto named = sshcli::ParseTarget(h->status.Connect->Host);
  // Name, project, organization and the reserved mark come from the server's host string here, and
  // a mismatch stops the connection before its conditions are looked at.
  if (!named || !(*named == t)) return fail(newError("reserved server identity does not match the SSH target"));
  // Both start as false, so a condition the server does not list counts as not met, as does any
  // status other than "True".
  bool granted = false, isReady = false;
  for (const auto& c : h->status.Conditions) {
    if (c.type == "AccessGranted") granted = c.status == "True";
    if (c.type == "Ready") isReady = c.status == "True";
  }
  // Access is tested before readiness, so a host with neither reports the reservation problem and
  // not that it is offline.
  if (!granted) return fail(newError("reserved server access is not active; check its reservation in the console"));
  if (!isReady) {
    return fail(newError("reserved server is offline; the reservation remains assigned to your project"));
  }
  return h;
}

// --- The hidden commands. ---

namespace {

// Has two modes. Without a binding it takes the ordinary session, steered to the target's
// organization and project. With a full binding it ignores the current login and builds the
// session from the named config file and context, then confirms account, organization, local key
// and registered key in turn. Either way the server's whoami, not local data, decides who is
// connecting.
Result<session> workspaceSSHSession(App& a, const Context& ctx, const binding& b, const sshcli::Target& t) {
  if (b.configFile.empty() && b.account.empty() && b.fingerprint.empty()) {
    // Set before requireSession, which reads the session to use from the App. The change stays in
    // a for the rest of the run.
    a.globals().org = t.Org;
    a.globals().project = t.Project;
    auto s = requireSession(a);
    if (!s) return fail(s.error());
    getter g(a, *s);
    auto who = fetchWhoami(a, ctx, g);
    if (!who) return fail(who.error());
    if (!personal(*who) || contextName(who->OrgName) != t.Org) {
      return fail(newError("Workspace SSH identity does not belong to the requested organization"));
    }
    return s;
  }
  if (b.configFile.empty() || b.account.empty() || b.fingerprint.empty()) {
    return fail(newError("incomplete Workspace SSH account binding; run `kelvo login`"));
  }
  auto cfg = loadConfigFile(b.configFile);
  if (!cfg) return fail(cfg.error());
  const std::string& name = a.globals().context;
  auto entry = cfg->context(name);
  std::optional<kube::Cluster> cluster;
  if (entry) cluster = cfg->cluster(entry->cluster);
  // The cluster is looked up only when the context exists, so this one test covers an unknown
  // context, one of another organization and one whose cluster is gone.
  if (!entry || contextRef(&*entry).Org != t.Org || !cluster) {
    return fail(newError("Workspace SSH context does not match the requested organization; run `kelvo login`"));
  }
  auto key = loadKey(a, name);
  if (!key) return fail(key.error());
  session s;
  s.Context = name;
  s.Server = withoutTrailingSlash(cluster->server);
  s.Token = *key;
  s.Org = t.Org;
  s.Project = t.Project;
  getter g(a, s);
  auto who = fetchWhoami(a, ctx, g);
  if (!who) return fail(who.error());
  // The saved key may have come to belong to someone else since enrolment, so the account is
  // compared with the server's answer and not with anything stored locally.
  if (who->User != b.account || !who->ServiceAccount.empty() || contextName(who->OrgName) != t.Org) {
    return fail(newError("Workspace SSH account or organization changed; run `kelvo login`"));
  }
  if (auto st = sshcli::ValidateIdentity(a.home(), sshcli::identitySubject(s.Server, b.account), b.fingerprint);
      !st) {
    return fail(st.error());
  }
  workspaceAPI api(a, g);
  // No names are passed, so any registered key with this fingerprint will do; limits set by a
  // single Workspace are applied in authorizeWorkspaceSSH. A failed listing is refused in the same
  // way as a missing key.
  auto known = api.sshKeyRegistered(ctx, b.fingerprint, {});
  if (!known || !*known) {
    return fail(newError(
        "this computer\u2019s SSH key is no longer registered to the enrolled account; run `kelvo login`"));
  }
  return s;
}

Result<api::v1::Workspace> authorizeWorkspaceSSH(App& a, const Context& ctx, getter& g, std::string_view fingerprint,
                                                 const sshcli::Target& t) {
  workspaceAPI api(a, g);
  auto w = api.Workspace(ctx, t.Project, t.Name);
  if (!w) return fail(w.error());
  if (w->metadata.name != t.Name || w->metadata.namespace_ != t.Project) {
    return fail(newError("Workspace identity does not match the requested SSH host"));
  }
  // The key list is consulted only when there is a bound fingerprint and the Workspace names keys.
  // With SSHKeys {"lab"}, a registered key named "old" is refused; with an empty list no limit by
  // name applies.
  if (!fingerprint.empty() && !w->spec.SSHKeys.empty()) {
    auto allowed = api.sshKeyRegistered(ctx, fingerprint, w->spec.SSHKeys);
    if (!allowed || !*allowed) return fail(newError("this computer\u2019s SSH key is not permitted by the Workspace"));
  }
  return w;
}

Status runKnownHost(App& a, const Context& ctx, const binding& b, const std::string& host) {
  auto start = startHidden(a, ctx, b, host);
  if (!start) return fail(start.error());
  const auto& t = start->target;
  getter& g = *start->g;
  if (t.Reserved) {
    auto h = authorizeReservedHostSSH(ctx, g, t);
    if (!h) return fail(h.error());
    auto line = hostKeyLine(h->status.Connect->HostKey);
    if (!line) return fail(newError("reserved server API returned an invalid SSH host key"));
    // Host, blank, key is the known-hosts form that OpenSSH reads from the output. Failures return
    // before this write, so they put no partial line there.
    return a.out().write(host + " " + *line + "\n");
  }
  auto w = authorizeWorkspaceSSH(a, ctx, g, b.fingerprint, t);
  if (!w) return fail(w.error());
  // Points into w, so it must not be used after w is gone; null means that the server has not
  // published connection details.
  const api::v1::WorkspaceSSHConnect* ssh =
      w->status.Connect && w->status.Connect->SSH ? &*w->status.Connect->SSH : nullptr;
  // The published host must equal the argument as given, character for character, because the
  // printed line is filed under that argument.
  if (w->metadata.name == t.Name && w->metadata.namespace_ == t.Project && ssh != nullptr && ssh->Host == host) {
    auto line = hostKeyLine(ssh->HostKey);
    if (!line) return fail(newError("Workspace API returned an invalid SSH host key"));
    return a.out().write(host + " " + *line + "\n");
  }
  return fail(newError("Workspace SSH host key is not available yet; retry when the Workspace is running"));
}

Status runProxy(App& a, const Context& ctx, const binding& b, const std::string& host) {
  auto start = startHidden(a, ctx, b, host);
  if (!start) return fail(start.error());
  const auto& t = start->target;
  getter& g = *start->g;
  if (t.Reserved) {
    // Only success or failure counts here; the object itself is dropped, as the address is derived
    // from the target.
    if (auto h = authorizeReservedHostSSH(ctx, g, t); !h) return fail(h.error());
  } else {
    if (auto w = authorizeWorkspaceSSH(a, ctx, g, b.fingerprint, t); !w) return fail(w.error());
  }
  sshcli::Proxy p;
  // Messages go to the error stream because the output stream carries the SSH connection itself,
  // and one stray word there would corrupt it.
  p.Status = &a.errOut();
  p.Clock = a.Clock;
  return p.Run(ctx, t.URL(g.s.Server), g.s.Token, a.Streams.In, a.Streams.Out);
}

std::unique_ptr<command::Command> hiddenCmd(App& a, const char* use, const char* shortHelp,
                                            Status (*run)(App&, const Context&, const binding&, const std::string&)) {
  auto cmd = std::make_unique<command::Command>(use, shortHelp);
  cmd->hidden = true;
  cmd->args = command::exactArgs(1);
  // Shared by the flags, which fill it during parsing, and the closure, which reads it when the
  // command runs.
  auto b = std::make_shared<binding>();
  bindingFlags(*cmd, *b);
  cmd->run = [&a, b, run](command::Command& c, const std::vector<std::string>& args) -> Status {
    return run(a, c.context(), *b, args[0]);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<command::Command> newSSHProxyCmd(App& a) {
  return hiddenCmd(a, "ssh-proxy HOST", "Carry an SSH connection to a Workspace (the ProxyCommand kelvo ssh writes)",
                   runProxy);
}

std::unique_ptr<command::Command> newSSHKnownHostCmd(App& a) {
  return hiddenCmd(a, "ssh-known-host HOST", "", runKnownHost);
}

}  // namespace kelvo::cli
