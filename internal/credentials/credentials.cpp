/*
 * Keeps the token tags in two maps, one for each direction. build writes out the first, checks
 * each tag and derives the second from it; init hands build to the startup holder that the lookups
 * read from, so it comes first.
 */
#include "internal/credentials/credentials.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::credentials {

namespace {

struct Tables {
  std::map<Kind, std::string> tags;
  std::map<std::string, Kind> kinds;
};

refdata::Startup<Tables> tables("credentials");

bool lowerLetters(const std::string& s) {
  // An empty string passes, so build also checks the length.
  for (char c : s) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

Result<Tables> build() {
  Tables t;
  t.tags = {{"email_verification", "ev"}, {"api_key", "ak"},        {"service_account", "sa"},
            {"node", "nd"},               {"bootstrap", "bs"},      {"invite", "inv"},
            {"device_code", "dc"},        {"cli_code", "cc"},       {"preview_exchange", "px"},
            {"preview_cookie", "pc"},     {"enrollment_token", "et"}, {"oauth_token", "ot"}};
  for (const auto& [kind, tag] : t.tags) {
    std::size_t want = kind == "invite" ? 3 : 2;
    if (tag.size() != want || !lowerLetters(tag)) return fail(errorf("tag {} of {} is malformed", tag, kind));
    // emplace does not replace an existing tag, so a repeat shows up here and each tag leads back
    // to one kind.
    if (!t.kinds.emplace(tag, kind).second) return fail(errorf("tag {} is used twice", tag));
  }
  return t;
}

}  // namespace

const std::map<Kind, std::string>& tags() { return tables.get().tags; }
const std::map<std::string, Kind>& kindsByTag() { return tables.get().kinds; }

Status init() { return tables.init(build); }

}  // namespace kelvo::credentials
