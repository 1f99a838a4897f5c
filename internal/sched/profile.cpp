/*
 * Converts profiles and policies to YAML and back through the record codec, so both forms share
 * one list of field names. Writing encodes a record into an ordered tree and adjusts its keys;
 * reading parses the text, normalises durations and decodes into the caller's record.
 */
#include "internal/sched/profile.h"

#include "internal/json/nlohmann.h"
#include "internal/platform/wire/yaml.h"
#include "internal/records/codec.h"
#include "internal/yaml/yaml.h"

namespace kelvo::sched {

KELVO_RECORD_CODEC(Weights);
KELVO_RECORD_CODEC(Policy);
KELVO_RECORD_CODEC(Profile);

}  // namespace kelvo::sched

namespace kelvo::sched {
namespace {

// The document of a YAML form as a tree with durations in nanoseconds.
template <class T>
Result<json::Value> yamlTree(std::string_view text) {
  auto tree = yaml::parse(text);
  if (!tree) return fail(tree.error());
  if (tree->is_null()) *tree = json::Value::object();  // an empty document sets nothing
  wire::durationsFromText<T>(*tree);
  return tree;
}

}  // namespace

Stats Policy::DefaultStats() const {
  sched::Stats s;
  s.BootP50 = BootP50;
  s.BootP90 = BootP90;
  s.TeardownP50 = Teardown;
  return s;
}

std::string ProfileYAML(const Profile& p) {
  json::Ordered j = records::encode(p);
  json::Ordered y = json::Ordered::object();
  y["objective"] = std::move(j["objective"]);
  y["weights"] = std::move(j["weights"]);
  // Read from p because encoding leaves out a zero ratio, and j would then yield null.
  y["maxCostRatio"] = p.MaxCostRatio;
  y["valueOfTime"] = p.ValueOfTime;
  return yaml::write(y);
}

std::string PolicyYAML(const Policy& p) {
  json::Ordered y = records::encode(p);
  // Encoding drops an empty map. Prefer is the last field, so adding it here keeps field order.
  if (!y.contains("prefer")) y["prefer"] = json::Ordered::object();
  return yaml::write(y);
}

Status ParseProfileYAML(std::string_view text, Profile& p) {
  auto tree = yamlTree<Profile>(text);
  if (!tree) return fail(tree.error());
  // Erasing by key throws on a scalar or list, so those go to decode as they are. Erasing before
  // decoding keeps a document that does name these keys from overwriting p's values.
  if (tree->is_object()) {
    for (const char* key : {"name", "version", "policy"}) tree->erase(key);
  }
  return records::decode(*tree, p);
}

Status ParsePolicyYAML(std::string_view text, Policy& p) {
  auto tree = yamlTree<Policy>(text);
  if (!tree) return fail(tree.error());
  return records::decode(*tree, p);
}

}  // namespace kelvo::sched
