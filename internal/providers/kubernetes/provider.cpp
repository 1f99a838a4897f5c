// The constructor of a configured plugin, its registration record, the key
// check and the price observation.
#include "internal/providers/kubernetes/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/providers/kubernetes/kubeconfig.h"

namespace kelvo::providers::kubernetes {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Inclusive upper bound for the key's scaleUpWaitMinutes. New also puts this number into the error
// it returns, so the limit and the message stay in step.
constexpr std::int64_t kMaxScaleUpWaitMinutes = 20;

// Compares whole strings and skips elements that are not strings. Anything but an array gives
// false, including the null that grants passes in for a field the rule lacks.
bool holds(const json& list, std::string_view want) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const json& v) { return v.is_string() && (v.get_ref<const std::string&>() == want); });
}

// Whether a rule of a rules review grants verb on a core-group resource.
bool grants(const json& rule, const Permission& p) {
  if (!rule.is_object()) return false;
  // A rule narrowed to named objects does not cover the resource as a whole, so it counts as no
  // grant. An empty list narrows nothing and passes.
  if (auto names = rule.find("resourceNames"); names != rule.end() && names->is_array() && !names->empty()) return false;
  auto field = [&](const char* key) { return rule.contains(key) ? rule.at(key) : json(); };
  // One rule must match on all three lists; halves from two rules do not add up. A rule with
  // groups ["*"], resources ["pods"] and verbs ["get"] grants get on pods but not create.
  return (holds(field("apiGroups"), "") || holds(field("apiGroups"), "*")) &&
         (holds(field("resources"), p.resource) || holds(field("resources"), "*")) &&
         (holds(field("verbs"), p.verb) || holds(field("verbs"), "*"));
}

// Whether a node reports an allocatable GPU count above zero.
bool hasGPUs(const json& node) {
  // Points into node instead of copying. In nlohmann, find on a value that is not an object
  // returns end(), so a malformed list item ends as "no GPUs" rather than an exception.
  const json* alloc = nullptr;
  if (auto st = node.find("status"); st != node.end() && st->is_object()) {
    if (auto a = st->find("allocatable"); a != st->end() && a->is_object()) alloc = &*a;
  }
  if (alloc == nullptr) return false;
  auto gpu = alloc->find("nvidia.com/gpu");
  // Kubernetes sends quantities as strings, so "8" counts while a bare JSON number, "0" or text
  // that parseInt refuses does not.
  if (gpu == alloc->end() || !gpu->is_string()) return false;
  auto n = gotext::parseInt(gpu->get_ref<const std::string&>());
  return n && *n > 0;
}

}  // namespace

const Error& errNoClusterKey() {
  static const Error e = newError("no cluster key");
  return e;
}

// Since 0 is no HTTP status, callers can compare the result with 403 directly, without first
// asking whether the cluster answered at all.
int statusOf(const Error& e) {
  const APIError* a = e.as<APIError>();
  return a != nullptr ? a->Status : 0;
}

// Yields one of two shapes. Without a cluster key it returns early with api null: Catalog and Info
// still work from cfg, while Observe, VerifyKey and call fail with errNoClusterKey. With a key,
// api is set only after every check has passed, and a failure on the way discards the half-built
// plugin.
Result<std::unique_ptr<Provider>> New(const PluginConfig& config, const AccountSecrets& secrets, const PluginDeps& deps,
                                      const Options& options) {
  const auto* own = dynamic_cast<const ConfigValue*>(&config);
  if (own == nullptr) return fail(newError("the configuration is not the kubernetes plugin's"));
  auto p = std::make_unique<plugin>();
  p->cfg = own->Value;
  p->poll = options.Poll;
  p->pollClock = options.PollClock ? options.PollClock : realClock();
  p->account = secrets.Account;

  std::string server = secrets.Opt("server"), token = secrets.Opt("token");
  std::string ns = secrets.Opt("namespace"), region = secrets.Opt("region");
  // Each bool adds 0 or 1. Server and token alone give 2, which is refused as a partial key. The
  // optional fields are not counted, so a key holding only gpus gives 0 and makes a provider
  // without a key, its gpus unread.
  int given = !server.empty() + !token.empty() + !ns.empty() + !region.empty();
  if (given == 0) return std::unique_ptr<Provider>(std::move(p));
  if (given < 4) return fail(newError("a cluster key needs server, token, namespace and region"));
  if (std::find(p->cfg.Regions.begin(), p->cfg.Regions.end(), region) == p->cfg.Regions.end()) {
    return fail(newError("region " + gotext::quote(region) + " is not one Kelvo runs Kubernetes work in"));
  }
  auto [user, isServiceAccount] = ServiceAccount(token);
  if (!isServiceAccount) return fail(newError("the token is not a ServiceAccount token"));
  p->sa = user;

  auto declared = DecodeGPUs(secrets.Opt("gpus"));
  if (!declared) return fail(declared.error());
  for (auto& g : *declared) {
    // Types the configuration does not declare are dropped without an error, and of two entries
    // for one type the later wins. std::move is only a cast here, so g.Type is still intact when
    // it serves as the map key.
    if (p->cfg.GPUs.count(g.Type) != 0) p->gpus[g.Type] = std::move(g);
  }

  // When the field is absent the member's default of 10 minutes stays. "0" and "20" are accepted;
  // "21", "-1" and text that is no integer are refused.
  if (std::string wait = secrets.Opt("scaleUpWaitMinutes"); !wait.empty()) {
    auto minutes = gotext::parseInt(wait);
    if (!minutes || *minutes < 0 || *minutes > kMaxScaleUpWaitMinutes) {
      return fail(errorf("scaleUpWaitMinutes is not 0 to {}", kMaxScaleUpWaitMinutes));
    }
    p->scaleUpWait = std::chrono::minutes(*minutes);
  }
  auto ca = codec::unbase64(secrets.Opt("certificateAuthority"));
  if (!ca) return fail(newError("the certificate authority is not base64"));

  Duration timeout = 120s;
  if (deps.HTTP && deps.HTTP->Timeout > Duration::zero()) timeout = deps.HTTP->Timeout;
  // The paths handed to call already begin with a slash, so one at the end of server would be
  // doubled.
  if (!server.empty() && server.back() == '/') server.pop_back();
  // server and token are moved away here, so every check that reads them has to come earlier.
  auto client = Client::make(std::move(server), std::move(token), std::move(*ca), options, timeout);
  if (!client) return fail(client.error());
  p->api = std::move(*client);
  p->namespace_ = std::move(ns);
  p->region = std::move(region);
  return std::unique_ptr<Provider>(std::move(p));
}

providers::Plugin NewPlugin(Options options) {
  providers::Plugin rec;
  rec.ID = "kubernetes";
  rec.NewConfig = [] { return std::unique_ptr<PluginConfig>(std::make_unique<ConfigValue>()); };
  // Captures options by value, so the record stays usable after NewPlugin has returned.
  rec.New = [options](const PluginConfig& c, const AccountSecrets& s, const PluginDeps& d) { return New(c, s, d, options); };
  // The flag is KeyField::Optional. The four fields marked false are the ones New counts as all or
  // none.
  rec.CustomerKey = {{"server", false},
                     {"token", false},
                     {"certificateAuthority", true},
                     {"namespace", false},
                     {"region", false},
                     {"gpus", true},
                     {"scaleUpWaitMinutes", true}};
  rec.OrgOnly = true;
  return rec;
}

Status plugin::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& query, std::string_view contentType, const json* body,
                    json* result) const {
  if (!api) return fail(errNoClusterKey());
  return api->send(ctx, method, path, query, contentType, body, result);
}

// Only the namespace is escaped; x is appended as it stands, so a caller must escape any variable
// part of it. With namespace "team", "pods" becomes "/api/v1/namespaces/team/pods".
std::string plugin::nsPath(std::string_view x) const {
  return "/api/v1/namespaces/" + gotext::pathEscape(namespace_) + "/" + std::string(x);
}

Result<providers::Catalog> plugin::Catalog(const Context&) { return catalogOf(cfg); }

providers::Info plugin::Info() const { return infoOf(cfg); }

// Sends no request: prices come from the GPUs declared in the key. It still needs a key, because
// New fills gpus and region only when one is given. Catalog types whose accelerator is not
// declared are skipped, so the result can be empty, but one failing rate fails the whole
// observation.
Result<Observations> plugin::Observe(const Context&) {
  if (!api) return fail(errNoClusterKey());
  Observations out;
  for (const auto& t : catalogOf(cfg).Types) {
    auto g = gpus.find(t.Accelerator);
    if (g == gpus.end()) continue;
    auto r = rate(g->second, t.GPUCount);
    if (!r) return fail(r.error());
    Observation o;
    o.SKU = t.SKU;
    o.Region = region;
    o.CapacityType = "OnDemand";
    o.CapacityClass = "Standard";
    o.Components = {PriceComponent{"instance", "hour", money::Micros{r->v}}};
    o.RateMicrosPerHour = *r;
    o.AvailabilityBasis = "Unknown";
    o.Source = "Override";
    out.Items.push_back(std::move(o));
  }
  return out;
}

// Checks in turn that the token may do what is required, that it may not do what is forbidden,
// that a real listing works, and that each declared GPU type has a node. The first failure ends
// the check.
Status plugin::VerifyKey(const Context& ctx) {
  if (!api) return fail(errNoClusterKey());
  const std::string ct = "application/json";
  json rulesReview = {{"apiVersion", "authorization.k8s.io/v1"},
                      {"kind", "SelfSubjectRulesReview"},
                      {"spec", {{"namespace", namespace_}}}};
  json rules;
  auto st = call(ctx, "POST", "/apis/authorization.k8s.io/v1/selfsubjectrulesreviews", {}, ct, &rulesReview, &rules);
  // A cluster may refuse the rules review itself. A 403 therefore only skips the comparison of
  // grants, and the later steps still run; any other error fails the key.
  if (!st && statusOf(st.error()) != 403) return fail(mapped(st.error()));
  if (st) {
    const json status = rules.is_object() && rules.contains("status") ? rules.at("status") : json::object();
    bool incomplete = status.is_object() && status.value("incomplete", false);
    // An incomplete review may leave out rules that exist, so a missing one proves nothing and the
    // comparison is skipped.
    if (!incomplete) {
      // A missing or malformed rule list becomes an empty array. none_of is true on that, so the
      // first required permission fails the key.
      json granted = status.is_object() && status.contains("resourceRules") ? status.at("resourceRules") : json::array();
      if (!granted.is_array()) granted = json::array();
      for (const auto& p : requiredPermissions()) {
        if (std::none_of(granted.begin(), granted.end(), [&](const json& r) { return grants(r, p); })) {
          return fail(grantError(fmt::format("the ServiceAccount's Role does not let it {} {} in the namespace; apply the Kelvo manifest again",
                                             p.verb, p.resource)));
        }
      }
    }
  }

  for (const auto& probe : forbiddenProbes()) {
    json attrs = {{"resource", "pods"}, {"verb", probe.verb}};
    // Without a namespace, Kubernetes takes the question to be about all namespaces.
    if (!probe.namespace_.empty()) attrs["namespace"] = probe.namespace_;
    json review = {{"apiVersion", "authorization.k8s.io/v1"},
                   {"kind", "SelfSubjectAccessReview"},
                   {"spec", {{"resourceAttributes", attrs}}}};
    json answer;
    if (auto r = call(ctx, "POST", "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", {}, ct, &review, &answer); !r) {
      return fail(mapped(r.error()));
    }
    bool allowed = answer.is_object() && answer.contains("status") && answer.at("status").is_object() &&
                   answer.at("status").value("allowed", false);
    if (allowed) {
      return fail(grantError(fmt::format("the token may {} pods {}; give Kelvo the token of the Kelvo manifest's "
                                         "ServiceAccount, whose Role covers only its namespace",
                                         probe.verb, probe.description)));
    }
  }

  // Only success matters here; the instances found are dropped.
  if (auto listed = List(ctx, ""); !listed) return fail(listed.error());

  for (const auto& [type, gpu] : gpus) {
    json nodes;
    auto r = call(ctx, "GET", "/api/v1/nodes", {{"labelSelector", selector(gpu.NodeSelector)}}, "", nullptr, &nodes);
    // Nodes are cluster-wide and a namespaced Role cannot grant them, so a 403 is no fault of the
    // key. It ends the check with success, and the remaining GPU types are not looked up.
    if (!r && statusOf(r.error()) == 403) return {};
    if (!r) return fail(mapped(r.error()));
    const json items = nodes.is_object() && nodes.contains("items") ? nodes.at("items") : json::array();
    // One matching node with a positive GPU count is enough; its count is not compared with the
    // sizes in the catalog.
    bool found = items.is_array() && std::any_of(items.begin(), items.end(), hasGPUs);
    if (!found) return fail(grantError("no node with GPUs matches the node selector declared for " + type));
  }
  return {};
}

}  // namespace kelvo::providers::kubernetes
