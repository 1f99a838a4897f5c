/*
 * Checks repository names and commit hashes against compiled patterns and lists database host
 * suffixes. init hands build to the startup holder, and the query functions read the finished
 * tables from it, so init comes first.
 */
#include "internal/connections/connections.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::connections {

namespace {

struct Tables {
  refdata::Pattern ownerName, commit;
  std::map<std::string, std::vector<std::string>> suffixes;
};

refdata::Startup<Tables> tables("connections");

Result<Tables> build() {
  Tables t;
  auto owner = refdata::Pattern::compile("owner/name", "^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
  // A pattern that does not compile ends build with its error.
  if (!owner) return fail(owner.error());
  auto commit = refdata::Pattern::compile("commit", "^[a-fA-F0-9]+$");  // 40 digits, checked apart
  if (!commit) return fail(commit.error());
  t.ownerName = std::move(*owner);
  t.commit = std::move(*commit);
  t.suffixes = {{"Neon", {".neon.tech"}}, {"Supabase", {".supabase.co", ".supabase.com"}}};
  return t;
}

}  // namespace

bool isOwnerName(std::string_view s) { return tables.get().ownerName.matches(s); }
// The length is tested first, so the pattern only sees texts of 40 characters.
bool isCommitHash(std::string_view s) { return s.size() == 40 && tables.get().commit.matches(s); }
const std::map<std::string, std::vector<std::string>>& hostSuffixes() { return tables.get().suffixes; }

Status init() { return tables.init(build); }

}  // namespace kelvo::connections
