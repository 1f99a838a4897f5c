/*
 * Keeps a register of kinds, each with a factory for its object, and turns loose JSON into such
 * objects. convert reads apiVersion and kind, newObject runs the factory and fromJSON fills the
 * result, so a kind must be registered before its JSON can be converted. addKnownType updates the
 * lookup map and the ordered list together. Scheme takes no lock, so registration has to end
 * before threads share it.
 */
#include "internal/kube/scheme.h"

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {
namespace {

// A meta kind kept as its JSON, key order included.
class Plain final : public Object {
 public:
  explicit Plain(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  GroupVersionKind groupVersionKind() const override { return gvk_; }
  void toJSON(nlohmann::ordered_json& out) const override { out = json::toOrdered(value_); }
  Status fromJSON(const nlohmann::json& in) override {
    value_ = in;
    return {};
  }

 private:
  GroupVersionKind gvk_;
  // Starts as {} rather than null, so an object written before any decode is still a JSON object.
  nlohmann::json value_ = nlohmann::json::object();
};

}  // namespace

std::string GroupVersion::String() const { return group.empty() ? version : group + "/" + version; }

Result<GroupVersion> parseGroupVersion(std::string_view apiVersion) {
  // No error for an empty string: convert then goes on with an empty version, and newObject
  // reports the kind as not registered unless it was added under that version.
  if (apiVersion.empty() || apiVersion == "/") return GroupVersion{};
  auto slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(apiVersion)};
  if (apiVersion.find('/', slash + 1) != std::string_view::npos) {
    return fail(errorf("unexpected GroupVersion string: {}", apiVersion));
  }
  return GroupVersion{std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

// The slash stays for the core group: an empty group, v1 and Pod print as "/v1, Kind=Pod".
std::string GroupVersionKind::String() const { return group + "/" + version + ", Kind=" + kind; }

Status Scheme::addKnownType(const GroupVersionKind& gvk, std::string_view type, Factory make) {
  auto it = kinds_.find(gvk);
  if (it != kinds_.end()) {
    // A repeat under the same type name keeps the first factory, drops the new one and adds
    // nothing to order_, so kindsFor lists no kind twice.
    if (it->second.type == type) return {};
    return fail(errorf("double registration of different types for {}", gvk.String()));
  }
  kinds_.emplace(gvk, Entry{std::string(type), std::move(make)});
  order_.push_back(gvk);
  return {};
}

bool Scheme::recognizes(const GroupVersionKind& gvk) const { return kinds_.count(gvk) != 0; }

std::vector<std::string> Scheme::kindsFor(const GroupVersion& gv) const {
  std::vector<std::string> out;
  for (const auto& gvk : order_) {
    if (gvk.group == gv.group && gvk.version == gv.version) out.push_back(gvk.kind);
  }
  return out;
}

Result<std::unique_ptr<Object>> Scheme::newObject(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) {
    return fail(errorf("no kind {} is registered for version {}", gotext::quote(gvk.kind),
                       gotext::quote(gvk.groupVersion().String())));
  }
  return it->second.make();
}

Result<std::unique_ptr<Object>> Scheme::convert(const nlohmann::json& u) const {
  if (!u.is_object()) return fail(newError("unstructured object is not a JSON object"));
  // A value that is not a string reads as "", so a kind of 5 is reported as missing.
  auto field = [&](const char* key) -> std::string {
    auto it = u.find(key);
    return it != u.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string kind = field("kind");
  if (kind.empty()) return fail(newError("Object 'Kind' is missing in unstructured object"));
  auto gv = parseGroupVersion(field("apiVersion"));
  if (!gv) return fail(gv.error());
  auto obj = newObject({gv->group, gv->version, kind});
  if (!obj) return obj;
  if (auto st = (*obj)->fromJSON(u); !st) return fail(st.error());
  return obj;
}

const std::vector<std::string>& metaKindNames() {
  static const std::vector<std::string> names = {"Status", "ListOptions", "GetOptions", "WatchEvent"};
  return names;
}

Status addMetaKinds(Scheme& s, const GroupVersion& gv) {
  for (const auto& name : metaKindNames()) {
    GroupVersionKind gvk{gv.group, gv.version, name};
    // The "meta/" prefix differs from the bare kind that addOne passes, so a typed record called
    // Status in the same version is an error, while running addMetaKinds twice is not. The factory
    // outlives the loop and so copies gvk.
    auto st = s.addKnownType(gvk, "meta/" + name, [gvk] { return std::make_unique<Plain>(gvk); });
    if (!st) return st;
  }
  return {};
}

Status SchemeBuilder::addToScheme(Scheme& s) const {
  for (const auto& f : funcs_) {
    // Nothing is rolled back on an error: kinds added by earlier functions stay in the scheme.
    if (auto st = f(s); !st) return st;
  }
  return {};
}

}  // namespace kelvo::kube
