// The billing service's reference data: credit-grant sources, the form of a
// promotion code, the ledger kinds it posts, "never" and two fixed ids.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/gotext/gotext.h"
#include "internal/ledger/ledger.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::billing {

// Where a credit grant came from, as the service names it ("starter", ...).
using GrantSource = std::string;

// GrantSource to the API model's CreditGrantSource ("Starter", ...).
const std::map<GrantSource, std::string>& grantSources();
// "^[A-Z0-9_-]{2,64}$".
bool validCode(std::string_view code);
// The ledger kinds the billing service posts.
const std::set<ledger::Kind>& ledgerKinds();
// 2^40 seconds after the Unix epoch: an expiry that never comes.
gotext::Instant never();
// The two fixed identifiers of the service.
const refdata::UUID& fixedID1();
const refdata::UUID& fixedID2();

Status init();

}  // namespace kelvo::billing
