/*
 * Builds the identity tables once through init() and build(), and the accessors then read that one
 * shared set, so init() has to come before them. A failure in build() returns an error instead of
 * a partly filled set.
 */
#include "internal/identity/identity.h"

#include "internal/platform/ids/ids.h"
#include "internal/platform/sqldb/sqldb.h"

namespace kelvo::identity {

namespace {

struct Tables {
  std::map<std::string, authz::Role> roles;
  std::set<std::string> paths;
  // Covers the alphabet alone; isToken43() adds the length.
  refdata::Pattern token43;
  refdata::UUID id1{}, id2{};
};

refdata::Startup<Tables> tables("identity");

Result<Tables> build() {
  Tables t;
  for (const char* r : {"owner", "admin", "member"}) {
    // Stops a role that has no entry in the scope table from being handed out.
    if (authz::roleScopes().count(r) == 0) return fail(errorf("role {} is not a role of the scope table", r));
    t.roles.emplace(r, r);
  }
  t.paths = {"/apis/kelvo.dev/v1/organizations", "/apis/kelvo.dev/v1/apikeys",
             "/apis/kelvo.dev/v1/invites", "/apis/kelvo.dev/v1/projects"};
  // "^[A-Za-z0-9_-]{43}$", the length checked apart (see billing's code).
  auto token = refdata::Pattern::compile("token", "^[A-Za-z0-9_-]+$");
  if (!token) return fail(token.error());
  t.token43 = std::move(*token);
  // The parsed values are written through the pointers into t, so this must precede its return.
  if (auto st = refdata::parseUUIDs({{"0b7a1f5e-3c52-4c1e-9a55-6f1d2c3b4a59", &t.id1},
                                     {"6d0e7c2a-5b8f-4f61-9d3e-2a7c1b4e8f90", &t.id2}});
      !st) {
    return fail(st.error());
  }
  return t;
}

}  // namespace

const std::map<std::string, authz::Role>& roles() { return tables.get().roles; }
const std::set<std::string>& paths() { return tables.get().paths; }
// Length goes first: 42 characters fail without reaching the pattern, which would accept them.
bool isToken43(std::string_view s) { return s.size() == 43 && tables.get().token43.matches(s); }
// The same RFC 1123 form the identifier package compiles at start-up.
bool isDNSLabel(std::string_view s) { return s.size() <= 63 && ids::matchesDNSLabel(s); }
const Error& ErrNotFound() { return sqldb::ErrNoRows(); }
const refdata::UUID& fixedID1() { return tables.get().id1; }
const refdata::UUID& fixedID2() { return tables.get().id2; }

Status init() { return tables.init(build); }

}  // namespace kelvo::identity
