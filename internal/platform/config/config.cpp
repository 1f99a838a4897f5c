/*
 * Reads a role's settings from the environment and checks them in two passes: the first binds the
 * sections registered for the role, the second validates the ones that bound. Faults from both
 * passes are gathered and returned together, so a caller gets either a complete Loaded or an
 * error. The registration table has to be filled before load runs, since load finds its sections
 * by going through that table.
 */
#include "internal/platform/config/config.h"

#include <algorithm>

namespace kelvo::config {

Result<Loaded> load(const Role& role, const Lookup& env) {
  Loaded out;
  Faults faults;
  // Points into entries, the local list below, so entries must stay unchanged until the second
  // loop ends.
  std::vector<const registration*> bound;
  auto entries = registrations();
  for (const auto& entry : entries) {
    if (std::find(entry.roles.begin(), entry.roles.end(), role) == entry.roles.end()) continue;
    if (!entry.ops.bind) continue;  // registered without keys: nothing to read
    auto section = entry.ops.bind(env);
    if (!section) {
      faults.add(section.error().what());
      continue;
    }
    // The key must be the type index of T itself, because Loaded::get looks up typeid(T) and casts
    // the untyped pointer back without a check.
    out.sections_[entry.typ] = std::move(*section);
    bound.push_back(&entry);
  }
  for (const auto* entry : bound) {
    if (!entry->ops.validate) continue;
    if (auto st = entry->ops.validate(out.sections_[entry->typ].get()); !st) faults.add(st.error().what());
  }
  const Platform* platform = out.get<Platform>();
  // Runs only when both sections were bound. The controller role reads Platform but not Auth, so
  // it skips this, as does a role whose Auth failed to bind.
  if (const Auth* auth = out.get<Auth>(); auth != nullptr && platform != nullptr) {
    if (auto st = auth->RequiredFor(platform->Env); !st) faults.add(st.error().what());
  }
  if (auto st = faults.status(); !st) return fail(st.error());
  return out;
}

Status init() {
  static bool done = false;
  if (done) return {};
  done = true;
  const auto& all = AllRoles();
  RegisterSection<Assistant>("Assistant", {"api"});
  RegisterSection<Auth>("Auth", {"api", "gateway"});
  RegisterSection<GitHubApp>("GitHubApp", {"api", "controller", "gateway"});
  RegisterSection<Core>("Core", {"api", "gateway"});
  RegisterSection<Registry>("Registry", {"api", "controller"});
  RegisterSection<Inference>("Inference", {"inference", "controller"});
  RegisterSection<InferenceServing>("InferenceServing", {"inference"});
  RegisterSection<Marketplace>("Marketplace", {"controller"});
  RegisterSection<Notify>("Notify", {"api", "controller"});
  RegisterSection<OpenRelay>("OpenRelay", {"controller", "inference"});
  RegisterSection<Ops>("Ops", {"api"});
  RegisterSection<Payments>("Payments", all);
  RegisterSection<Platform>("Platform", all);
  RegisterSection<OpsListen>("OpsListen", {"api"});
  RegisterSection<GatewayListen>("GatewayListen", {"gateway"});
  RegisterSection<Pools>("Pools", {"controller"});
  RegisterSection<Providers>("Providers", {"controller"});
  RegisterSection<Webhooks>("Webhooks", {"controller"});
  RegisterSection<WorkspaceEdge>("WorkspaceEdge", {"controller", "gateway"});
  RegisterSection<WorkspaceEdgeAccount>("WorkspaceEdgeAccount", {"controller"});
  RegisterSection<Workspaces>("Workspaces", {"controller", "gateway"});
  // The number must change together with the list above.
  if (registrations().size() != 21) return fail(newError("config: a section was registered twice"));
  return {};
}

}  // namespace kelvo::config
