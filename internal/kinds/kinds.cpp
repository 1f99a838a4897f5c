/*
 * Holds the irregular plurals and the two compiled naming patterns in one shared table. init()
 * passes build() to that holder, and the three lookups read from it through get().
 */
#include "internal/kinds/kinds.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::kinds {

namespace {

struct Tables {
  std::map<std::string, std::string> plurals;
  refdata::Pattern kind, plural;
};

refdata::Startup<Tables> tables("kinds");

Result<Tables> build() {
  Tables t;
  t.plurals = {{"Deployment", "deployments"}, {"DevBox", "devboxes"}};
  auto kind = refdata::Pattern::compile("kind", "^[A-Z][A-Za-z0-9]*$");
  if (!kind) return fail(kind.error());
  auto plural = refdata::Pattern::compile("plural", "^[a-z][a-z0-9]*$");
  if (!plural) return fail(plural.error());
  t.kind = std::move(*kind);
  t.plural = std::move(*plural);
  // The table has to obey the patterns it is served with, so an entry such as "devBox" fails the
  // build with an error instead of reaching irregularPlurals().
  for (const auto& [k, p] : t.plurals) {
    if (!t.kind.matches(k) || !t.plural.matches(p)) return fail(errorf("kind {} → {} breaks the naming rules", k, p));
  }
  return t;
}

}  // namespace

const std::map<std::string, std::string>& irregularPlurals() { return tables.get().plurals; }
bool isKindName(std::string_view s) { return tables.get().kind.matches(s); }
bool isPlural(std::string_view s) { return tables.get().plural.matches(s); }

Status init() { return tables.init(build); }

}  // namespace kelvo::kinds
