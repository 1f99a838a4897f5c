/*
 * Builds the fixed table from account code to UUID and keeps it in one shared holder. init()
 * supplies the table, so it belongs before any use of accountIDs().
 */
#include "internal/ledger/ledger.h"

namespace kelvo::ledger {

namespace {

refdata::Startup<std::map<AccountCode, refdata::UUID>> accounts("ledger");

}  // namespace

const std::map<AccountCode, refdata::UUID>& accountIDs() { return accounts.get(); }

Status init() {
  return accounts.init([]() -> Result<std::map<AccountCode, refdata::UUID>> {
    // The system accounts are 00000000-0000-7000-8001-00000000000N.
    static constexpr const char* codes[] = {
        "stripe_clearing", "revenue:compute", "revenue:sandbox",  "revenue:inference",
        "revenue:storage", "revenue:build",   "revenue:platform", "promo_expense",
        "refunds",         "disputes",        "migration_clearing"};
    std::map<AccountCode, refdata::UUID> m;
    std::uint8_t n = 1;
    // The position in codes decides the last byte: "stripe_clearing" gets 0x01,
    // "migration_clearing" 0x0b. Inserting or reordering codes would change the UUIDs of existing
    // accounts.
    for (const char* code : codes) {
      refdata::UUID u{};
      u[6] = 0x70;
      u[8] = 0x80;
      u[9] = 0x01;
      u[15] = n++;
      m.emplace(code, u);
    }
    return m;
  });
}

}  // namespace kelvo::ledger
