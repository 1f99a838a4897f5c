// The money ledger's fixed accounts.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::ledger {

// An account of the ledger ("stripe_clearing", "revenue:compute", ...).
using AccountCode = std::string;
// A kind of ledger posting ("capture", "storage", ...).
using Kind = std::string;

// The fixed UUID of each of the 11 system accounts.
const std::map<AccountCode, refdata::UUID>& accountIDs();

Status init();

}  // namespace kelvo::ledger
