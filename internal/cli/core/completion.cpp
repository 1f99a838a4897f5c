/*
 * Turns a half-typed command line into candidates for the shell. registerCompletions hangs
 * callbacks on the commands and on --context; when one fires, completeRefs opens a session, moves
 * it into a getter and picks kinds, names or KIND/NAME pairs from the words typed so far. The
 * discovery and list calls run under one time-limited context, and a failure along the way shrinks
 * to an empty list instead of an error.
 */
#include "internal/cli/core/completion.h"

#include <algorithm>
#include <optional>

#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/session.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli::core {
namespace {

constexpr std::int64_t kNamesPageLimit = 500;

bool completing(std::string_view name) {
  return std::find(kCompletingCommands.begin(), kCompletingCommands.end(), name) != kCompletingCommands.end();
}

command::Completions noFiles(std::vector<std::string> candidates = {}) {
  return {std::move(candidates), command::ShellCompDirectiveNoFileComp};
}

command::Completions completeContexts(App& a) {
  auto cfg = loadConfig(a);
  if (!cfg) return noFiles();
  std::vector<std::string> names = cfg->contextNames();
  std::sort(names.begin(), names.end());
  return noFiles(std::move(names));
}

}  // namespace

void registerCompletions(App& a, command::Command& root) {
  for (command::Command* c : root.commandsAsAdded()) {
    // A command that brought its own completion keeps it.
    if (!completing(c->name()) || c->validArgsFunction) continue;
    // The callback holds the App by reference, so the App must outlive the command tree.
    c->validArgsFunction = [&a](command::Command& cmd, const std::vector<std::string>& args,
                                std::string_view toComplete) { return completeRefs(a, cmd, args, toComplete); };
  }
  (void)root.registerFlagCompletionFunc(
      "context", [&a](command::Command&, const std::vector<std::string>&, std::string_view) {
        return completeContexts(a);
      });
}

command::Completions completeRefs(App& a, command::Command& cmd, const std::vector<std::string>& args,
                                  std::string_view toComplete) {
  auto s = requireSession(a);
  if (!s) return noFiles();
  // Kinds from a fresh disk cache wait for nothing: no timer thread then.
  auto [ctx, cancel] = withTimeoutOnFirstUse(cmd.context(), *a.Clock, kCompletionTimeLimit);
  getter g(a, std::move(*s));
  std::vector<std::string> out;
  if (auto slash = toComplete.find('/'); slash != std::string_view::npos) {
    // The shell filters by what follows the "/".
    std::string kind(toComplete.substr(0, slash));
    // For "pod/we" the kind is "pod", and objects web and db come back as "pod/web" and "pod/db",
    // since the shell compares candidates with the whole word.
    for (std::string& name : completeNames(g, ctx, kind)) out.push_back(kind + "/" + name);
  } else if (args.empty()) {
    out = completeKinds(g, ctx);
  } else if (args[0].find('/') == std::string::npos &&
             (args.size() == 1 || cmd.name() == "get" || cmd.name() == "delete")) {
    // After "logs pods" one name is offered and a third word gets nothing, while "get pods a" goes
    // on offering names. A first argument that already holds a "/" names its object, so nothing
    // follows it.
    out = completeNames(g, ctx, args[0]);
  }
  cancel();
  return noFiles(std::move(out));
}

std::vector<std::string> completeKinds(getter& g, const Context& ctx) {
  auto disc = g.ToDiscoveryClient();
  if (!disc) return {};
  std::optional<Error> partial;
  // A partial failure lands in partial and is deliberately not read, so the resources that did
  // arrive are still offered.
  auto resources = (*disc)->serverPreferredResources(ctx, &partial);
  if (!resources) return {};
  std::vector<std::string> names;
  for (const kube::GroupVersionResource& r : *resources) {
    // A name with a slash, such as "pods/log", is a subresource.
    if (r.resource.name.find('/') == std::string::npos) names.push_back(r.resource.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> completeNames(getter& g, const Context& ctx, std::string_view kind) {
  auto mapping = g.resourceFor(kind);
  if (!mapping) return {};
  auto dyn = g.dynamic();
  if (!dyn) return {};
  kube::ListOptions opts;
  opts.limit = kNamesPageLimit;
  auto list = dyn->resource(*mapping, g.s.Project).list(ctx, opts);
  if (!list) return {};
  std::vector<std::string> names;
  auto items = list->find("items");
  // An answer without an items array counts as an empty list.
  if (items == list->end() || !items->is_array()) return names;
  for (const auto& item : *items) {
    std::string name = kube::nestedString(item, {"metadata", "name"});
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace kelvo::cli::core
