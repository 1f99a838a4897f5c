/*
 * Compiles two name patterns once at start-up and answers the audit naming checks from them and a
 * fixed set.
 */
#include "internal/audit/audit.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::audit {

namespace {

struct Tables {
  refdata::Pattern dotted, sensitive;
  std::set<std::string> principals;
};

refdata::Startup<Tables> tables("audit");

Result<Tables> build() {
  Tables t;
  // "key.rotated_at" matches, but "job" has no dot and "my_key.made" has an underscore before the
  // first one.
  auto dotted = refdata::Pattern::compile("dotted name", R"(^[a-z0-9]+(\.[a-z0-9_]+)+$)");
  if (!dotted) return fail(dotted.error());
  // No anchors, so "user_token_hash" matches; the optional underscore covers both "private_key"
  // and "privatekey".
  auto sensitive = refdata::Pattern::compile(
      "sensitive name", "(?i)(token|secret|password|passwd|authorization|cookie|private_?key|credential|verifier)");
  if (!sensitive) return fail(sensitive.error());
  t.dotted = std::move(*dotted);
  t.sensitive = std::move(*sensitive);
  t.principals = {"User", "APIKey", "ServiceAccount", "OAuthClient", "PlatformAdmin", "System"};
  return t;
}

}  // namespace

bool isDottedName(std::string_view s) { return tables.get().dotted.matches(s); }
const std::set<std::string>& principalTypes() { return tables.get().principals; }
bool isSensitiveName(std::string_view name) { return tables.get().sensitive.matches(name); }

Status init() { return tables.init(build); }

}  // namespace kelvo::audit
