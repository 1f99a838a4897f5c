/*
 * Works out which context, server, key, organisation and project a command acts on. resolveWith
 * gathers flags, variables and the key lookup into a ResolveInput, and resolve combines them with
 * the contexts file. The context is settled first, because the file's server, the project and the
 * stored key all depend on it. requireSession then adds the demand for a key.
 */
#include "internal/cli/core/session.h"

#include <set>

#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/keyring.h"
#include "internal/gotext/gotext.h"

namespace kelvo::cli::core {
namespace {

// Returns a reference to one of its arguments, so a result that may refer to a temporary must be
// copied within the same expression.
const std::string& firstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

// The selector names no context: say so with the labels the file has, the
// letter case of each included, which is where a typo shows.
Error unmatchedOrg(const ResolveInput& in, const kube::Config& cfg, const std::string& selector) {
  // The set sorts the labels and drops repeats: contexts labelled beta, acme and acme are listed
  // as acme, beta.
  std::set<std::string> labels;
  for (const auto& name : cfg.contextNames()) {
    auto ctx = cfg.context(name);
    if (std::string label = contextRef(ctx ? &*ctx : nullptr).Org; !label.empty()) labels.insert(label);
  }
  std::string known;
  for (const auto& label : labels) known += (known.empty() ? "" : ", ") + gotext::quote(label);
  return errorf("{} {} matches no context in {} (organisations there: {})", in.flagOrg.empty() ? "KELVO_ORG" : "--org",
                gotext::quote(selector), in.configPath, known.empty() ? "none" : known);
}

Result<session> resolveWith(App& a, bool signIn) {
  const auto& env = a.env();
  const auto& g = a.globals();
  ResolveInput in;
  in.flagContext = g.context;
  in.flagOrg = g.org;
  in.flagProject = g.project;
  in.envContext = env.Context;
  in.envOrg = env.Org;
  in.envProject = env.Project;
  in.envAPIURL = env.APIURL;
  in.envBaseURL = env.BaseURL;
  in.envAPIKey = env.APIKey;
  in.configPath = configPath(a);
  // Passed as a function so that the key store is read only if resolve gets as far as needing a
  // stored key.
  in.loadKey = [&a](const std::string& context) { return loadKey(a, context); };
  in.signIn = signIn;
  return resolve(in);
}

}  // namespace

Result<session> resolve(const ResolveInput& in) {
  auto cfg = loadConfigFile(in.configPath);
  if (!cfg) return fail(cfg.error());

  std::string name = firstNonEmpty(in.flagContext, in.envContext);
  const bool named = !name.empty();
  std::string selector = firstNonEmpty(in.flagOrg, in.envOrg);

  if (name.empty() && !selector.empty()) {
    // The label must match exactly, letter case included.
    for (const auto& candidate : cfg->contextNames()) {
      auto ctx = cfg->context(candidate);
      if (contextRef(ctx ? &*ctx : nullptr).Org == selector) {
        // When several contexts share the label, the first in contextNames order wins.
        name = candidate;
        break;
      }
    }
  }
  // Must be taken before the fallback to the current context below, which would make an unmatched
  // selector look matched.
  const bool selectorMatched = !name.empty();
  if (name.empty()) name = cfg->currentContext();
  // A selector that matched nothing would leave the current context's key
  // acting in its organisation, as if the one typed.
  if (!named && !selector.empty() && !selectorMatched && !in.signIn && in.envAPIKey.empty() && !name.empty()) {
    return fail(unmatchedOrg(in, *cfg, selector));
  }

  std::optional<kube::ContextEntry> entry;
  if (!name.empty()) entry = cfg->context(name);
  // Only a context asked for by name must exist. A stale current context carries on without an
  // entry, and the defaults fill the gaps.
  if (!entry && named)
    return fail(errorf("context {} not found in {}", gotext::quote(name), in.configPath));

  std::string fileServer;
  if (entry) {
    if (auto cl = cfg->cluster(entry->cluster)) fileServer = cl->server;
  }

  session s;
  s.Context = name;
  s.Server = firstNonEmpty(in.envAPIURL, in.envBaseURL);
  if (s.Server.empty()) s.Server = fileServer;
  if (s.Server.empty()) s.Server = std::string(kDefaultAPIURL);
  while (!s.Server.empty() && s.Server.back() == '/') s.Server.pop_back();

  // The selector wins over the label of the chosen context, even when that context was picked by
  // name.
  s.Org = firstNonEmpty(selector, contextRef(entry ? &*entry : nullptr).Org);

  s.Project = firstNonEmpty(in.flagProject, in.envProject);
  if (s.Project.empty() && entry) s.Project = entry->namespace_;
  if (s.Project.empty()) s.Project = "default";

  // A key from the environment wins, and the store is then not consulted.
  if (!in.envAPIKey.empty()) {
    s.Token = in.envAPIKey;
  } else if (!name.empty() && in.loadKey) {
    // A store that fails or holds nothing shows only as the missing key.
    if (auto key = in.loadKey(name)) s.Token = *key;
  }
  return s;
}

Result<session> resolve(App& a) { return resolveWith(a, false); }
Result<session> resolveForSignIn(App& a) { return resolveWith(a, true); }

Result<session> requireSession(App& a) { return requireToken(resolve(a)); }

Result<session> requireToken(Result<session> s) {
  if (!s) return s;
  if (s->Token.empty()) return fail(newError("not logged in: run `kelvo login`, or set KELVO_API_KEY"));
  return s;
}

}  // namespace kelvo::cli::core
