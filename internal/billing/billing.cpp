/*
 * Holds the service's reference data in one shared tables object, which init fills by way of
 * build. The accessors return references into it or test against it.
 */
#include "internal/billing/billing.h"

namespace kelvo::billing {

namespace {

struct Tables {
  std::map<GrantSource, std::string> sources;
  refdata::Pattern code;
  std::set<ledger::Kind> kinds;
  refdata::UUID id1{}, id2{};
};

refdata::Startup<Tables> tables("billing");

Result<Tables> build() {
  Tables t;
  t.sources = {{"starter", "Starter"}, {"promo", "Promo"}, {"admin", "Admin"}, {"goodwill", "Goodwill"}};
  // "^[A-Z0-9_-]{2,64}$", with the bound checked apart: RE2 compiles counted
  // repetitions into long programs, and every start pays for it.
  auto code = refdata::Pattern::compile("code", "^[A-Z0-9_-]+$");
  if (!code) return fail(code.error());
  t.code = std::move(*code);
  t.kinds = {"capture", "storage", "egress", "platform", "adjustment", "grant_expiry"};
  // The ids are written through pointers into t, so t is returned only once they have parsed.
  if (auto st = refdata::parseUUIDs({{"6b1d3c1e-2f0a-5c8e-9a51-0c0d7e1f4a20", &t.id1},
                                     {"6f1d7c2e-3b8a-5e47-9c0d-2a6b4e8f1c35", &t.id2}});
      !st) {
    return fail(st.error());
  }
  return t;
}

}  // namespace

const std::map<GrantSource, std::string>& grantSources() { return tables.get().sources; }
bool validCode(std::string_view code) {
  // The length test is the {2,64} bound that the pattern leaves out. It runs first, so a code of 1
  // or 65 bytes never reaches the pattern.
  return code.size() >= 2 && code.size() <= 64 && tables.get().code.matches(code);
}
const std::set<ledger::Kind>& ledgerKinds() { return tables.get().kinds; }
gotext::Instant never() { return gotext::Instant{std::int64_t{1} << 40, 0}; }
const refdata::UUID& fixedID1() { return tables.get().id1; }
const refdata::UUID& fixedID2() { return tables.get().id2; }

Status init() { return tables.init(build); }

}  // namespace kelvo::billing
