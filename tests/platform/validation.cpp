// The Kubernetes rules for the metadata of every object the emulator
// stores: names are DNS-1123 subdomains, label keys and annotation keys are
// qualified names, label values are label values, and annotations stay
// under 256 KiB in all.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/kube/validation.h"
#include "tests/platform/store.h"

namespace kelvo::emulator {
namespace {

using nlohmann::json;

constexpr std::size_t kAnnotationsLimit = 256 * 1024;

using Causes = std::vector<std::tuple<std::string, std::string, std::string>>;

void invalid(Causes& out, const std::string& field, std::string_view value, const std::vector<std::string>& why) {
  for (const auto& w : why) out.emplace_back(field, "FieldValueInvalid", fmt::format("Invalid value: {:?}: {}", value, w));
}

// A generateName is a prefix: a trailing "-" is where the server's suffix
// goes, so it does not count against the rule.
std::string maskTrailingDash(std::string s) {
  if (s.size() > 1 && s.back() == '-') s.back() = 'a';
  return s;
}

void stringMap(Causes& out, const json& meta, const char* key, bool labels) {
  auto m = meta.find(key);
  if (m == meta.end() || m->is_null()) return;
  std::string field = std::string("metadata.") + key;
  if (!m->is_object()) {
    out.emplace_back(field, "FieldValueInvalid", "Invalid value: must be a map of strings");
    return;
  }
  std::size_t total = 0;
  for (auto it = m->begin(); it != m->end(); ++it) {
    const std::string& k = it.key();
    invalid(out, field, k, kube::isQualifiedName(labels ? k : asciiLower(k)));
    if (!it->is_string()) {
      out.emplace_back(field, "FieldValueInvalid", fmt::format("Invalid value: {}: must be a string", it->dump()));
      continue;
    }
    const auto& v = it->get_ref<const std::string&>();
    if (labels) invalid(out, field, v, kube::isValidLabelValue(v));
    total += k.size() + v.size();
  }
  if (!labels && total > kAnnotationsLimit) {
    out.emplace_back(field, "FieldValueTooLong", fmt::format("Too long: must have at most {} bytes", kAnnotationsLimit));
  }
}

}  // namespace

Causes metadataCauses(const json& obj) {
  Causes out;
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return out;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto v = meta->find(key);
    if (v == meta->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  if (auto name = str("name"); name && !name->empty()) {
    invalid(out, "metadata.name", *name, kube::isDNS1123Subdomain(*name));
  } else if (auto prefix = str("generateName"); prefix && !prefix->empty()) {
    invalid(out, "metadata.generateName", *prefix, kube::isDNS1123Subdomain(maskTrailingDash(*prefix)));
  }
  stringMap(out, *meta, "labels", true);
  stringMap(out, *meta, "annotations", false);
  return out;
}

}  // namespace kelvo::emulator
