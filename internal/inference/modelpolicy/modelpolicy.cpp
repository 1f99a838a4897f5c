/*
 * Turns the evidence text compiled into the program into a map at init(), from which lookups by
 * provider and model are answered. The text holds only comment lines, so the table is empty and
 * each lookup gives nullopt until a row is added.
 */
#include "internal/inference/modelpolicy/modelpolicy.h"

#include <vector>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::modelpolicy {

namespace {

// Only rows whose review evidence is at hand are listed; every other
// checkpoint stays unavailable until it is reviewed.
constexpr std::string_view kEvidence =
    "# Reviewed 2026-10-07: exact provider binding, published weight repository, pinned revision and licence.\n"
    "# New or unknown checkpoints are unavailable until their actual weights and serving terms are reviewed.\n"
    "# Provider\tUpstream model ID\tWeights repository\tRevision\tLicense\n";

refdata::Startup<std::map<std::string, std::string>> table("modelpolicy");

// The pieces are views into s, which must outlive them. Empty pieces are kept, so "a\t\tb" gives
// "a", "" and "b", and a missing field cannot shift the later ones.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::map<std::string, std::string>> loadCheckpoints(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : split(text, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    auto f = split(line, '\t');
    // The count is tested first because the indexing after it relies on five fields. Of the
    // revision only the length is checked.
    bool valid = f.size() == 5 && !f[0].empty() && !f[1].empty() && f[2].substr(0, kHubPrefix.size()) == kHubPrefix &&
                 f[3].size() == 40 && !f[4].empty();
    if (!valid) return fail(newError("invalid open-weight checkpoint evidence"));
    std::string key = std::string(f[0]) + ":" + std::string(f[1]);
    // emplace() leaves an existing entry alone and reports false, so a repeated key fails the
    // whole load.
    if (!out.emplace(key, std::string(f[2]) + "@" + std::string(f[3])).second) {
      return fail(newError("duplicate open-weight checkpoint evidence"));
    }
  }
  return out;
}

std::optional<std::string> reviewedCheckpoint(std::string_view provider, std::string_view model) {
  const auto& t = table.get();
  // The key must be joined exactly as in loadCheckpoints().
  auto it = t.find(std::string(provider) + ":" + std::string(model));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::size_t reviewedCount() { return table.get().size(); }

Status init() {
  return table.init([] { return loadCheckpoints(kEvidence); });
}

}  // namespace kelvo::modelpolicy
