/*
 * Builds the `auth` command and answers permission questions on the client. runCanI fetches the
 * principal, maps the typed resource to its plural name and passes both to canI, which only
 * compares strings. runToken instead resolves the session settings and wraps the API key as JSON.
 * The callbacks hold the App by reference, so it must outlive the returned command.
 */
#include "internal/cli/auth.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/session.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::noArgs, core::sessionGetter, core::resolve;

namespace {

// A verb found neither here nor in kProcessVerbs counts as a write, so a misspelled "lst" asks for
// the resource's ":write" scope.
constexpr std::array<std::string_view, 6> kReadVerbs = {"get", "list", "watch", "describe", "logs", "read"};
constexpr std::array<std::string_view, 3> kProcessVerbs = {"exec", "attach", "port-forward"};

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Status runCanI(App& a, const Context& ctx, const std::vector<std::string>& args) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto w = fetchWhoami(a, ctx, **g);
  if (!w) return fail(w.error());
  // Short names and singular forms are checked under the plural name the
  // scopes use; a name discovery does not know is checked as typed.
  std::string resource = args[1];
  if (auto m = (*g)->resourceFor(args[1])) resource = m->resource;
  if (canI(*w, args[0], resource, (*g)->s.Project)) return a.out().write("yes\n");
  if (auto st = a.out().write("no\n"); !st) return st;
  // The "no" is already written; the error carries exit status 1, so a script can test the answer
  // without reading the output.
  return fail(exitWith(1));
}

Status runToken(App& a) {
  auto s = resolve(a);
  if (!s) return fail(s.error());
  if (s->Token.empty())
    return fail(errorf("no API key for context {}: run `kelvo login`", gotext::quote(s->Context)));
  return a.out().write(execCredential(s->Token));
}

}  // namespace

bool isReadVerb(std::string_view verb) {
  return std::find(kReadVerbs.begin(), kReadVerbs.end(), verb) != kReadVerbs.end();
}

bool canI(const whoami& w, std::string_view verb, std::string_view resource, std::string_view project) {
  // This runs before the scopes are read, so a principal limited to project "a" is refused in "b"
  // even with the scope "*".
  if (!w.Projects.empty() && !project.empty() && !contains(w.Projects, project) && !contains(w.Projects, "*"))
    return false;
  std::string required;
  // The resource plays no part for these verbs: `exec sandboxes` needs "processes:write", and
  // "sandboxes:write" does not satisfy it.
  if (std::find(kProcessVerbs.begin(), kProcessVerbs.end(), verb) != kProcessVerbs.end())
    required = "processes:write";
  else if (isReadVerb(verb))
    required = std::string(resource) + ":read";
  else
    required = std::string(resource) + ":write";
  for (const auto& scope : w.Scopes) {
    if (scope == "*" || scope == required) return true;
    // `get jobs` requires "jobs:read", which "*:read" covers. "jobs:write" alone does not cover
    // it, because a write scope implies no read.
    if (scope == "*:read" && endsWith(required, ":read")) return true;
  }
  return false;
}

std::string execCredential(std::string_view token) {
  json::Ordered status = json::Ordered::object();
  status["token"] = std::string(token);
  json::Ordered cred = json::Ordered::object();
  cred["apiVersion"] = "client.authentication.k8s.io/v1";
  cred["kind"] = "ExecCredential";
  cred["status"] = std::move(status);
  return json::write(cred) + "\n";
}

std::unique_ptr<command::Command> newAuthCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("auth", "Credentials for other tools, and permission checks");

  auto canICmd = std::make_unique<command::Command>(
      "can-i VERB RESOURCE", "Check whether the current credential may perform an action");
  canICmd->example = "  kelvo auth can-i create jobs\n  kelvo auth can-i exec sandboxes -p research";
  // runCanI indexes args[0] and args[1] without a check and relies on this count.
  canICmd->args = command::exactArgs(2);
  canICmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runCanI(a, c.context(), args);
  };
  cmd->addCommand(std::move(canICmd));

  auto token = std::make_unique<command::Command>(
      "token", "Print an ExecCredential for Kubernetes tools (the kubeconfig exec plug-in)");
  token->args = noArgs;
  token->run = [&a](command::Command&, const std::vector<std::string>&) -> Status { return runToken(a); };
  cmd->addCommand(std::move(token));
  return cmd;
}

}  // namespace kelvo::cli
