/*
 * Holds one set of startup tables and answers lookups from it. init runs build, which takes the
 * prefixes from the ids table, sets the tags and compiles the identifier pattern; the other
 * functions only read what it stored, so init comes before them.
 */
#include "internal/processes/processes.h"

#include "internal/platform/ids/ids.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::processes {

namespace {

struct Tables {
  std::map<ParentKind, std::string> prefixes, tags;
  refdata::Pattern identifier;
};

refdata::Startup<Tables> tables("processes");

Result<Tables> build() {
  Tables t;
  const auto& byKind = ids::prefixTable();
  for (const char* kind : {"Sandbox", "Workspace", "Job"}) {
    auto it = byKind.find(kind);
    // A kind missing from the ids table fails the whole build, so stored prefixes cover all three
    // kinds.
    if (it == byKind.end()) return fail(errorf("{} has no identifier prefix", kind));
    t.prefixes.emplace(kind, it->second.str());
  }
  t.tags = {{"Sandbox", "sb"}, {"Workspace", "ws"}, {"Job", "job"}};
  auto identifier = refdata::Pattern::compile("identifier", "^[A-Za-z_][A-Za-z0-9_]*$");
  if (!identifier) return fail(identifier.error());
  t.identifier = std::move(*identifier);
  return t;
}

}  // namespace

const std::map<ParentKind, std::string>& idPrefixes() { return tables.get().prefixes; }
const std::map<ParentKind, std::string>& tags() { return tables.get().tags; }
bool isIdentifier(std::string_view s) { return tables.get().identifier.matches(s); }

Status init() { return tables.init(build); }

}  // namespace kelvo::processes
