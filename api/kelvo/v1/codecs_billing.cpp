// The codecs of the billing and marketplace records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/budget.h"
#include "api/kelvo/v1/credit_grant.h"
#include "api/kelvo/v1/top_up.h"
#include "api/kelvo/v1/marketplace_contract.h"
#include "api/kelvo/v1/marketplace_entry.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(BudgetScope);
KELVO_RECORD_CODEC(BudgetNotify);
KELVO_RECORD_CODEC(BudgetSpec);
KELVO_RECORD_CODEC(BudgetPeriodWindow);
KELVO_RECORD_CODEC(BudgetStatus);
KELVO_RECORD_CODEC(CreditGrantSpec);
KELVO_RECORD_CODEC(CreditGrantStatus);
KELVO_RECORD_CODEC(TopUpSpec);
KELVO_RECORD_CODEC(TopUpPaymentMethod);
KELVO_RECORD_CODEC(TopUpStatus);
KELVO_RECORD_CODEC(MarketplaceContractSpec);
KELVO_RECORD_CODEC(MarketplaceContractStatus);
KELVO_RECORD_CODEC(MarketplaceSourcing);
KELVO_RECORD_CODEC(MarketplaceEntrySpec);
KELVO_RECORD_CODEC(MarketplaceIntake);
KELVO_RECORD_CODEC(MarketplaceBuyerCheck);
KELVO_RECORD_CODEC(MarketplaceBuyerSource);
KELVO_RECORD_CODEC(MarketplaceBuyerResearch);
KELVO_RECORD_CODEC(MarketplaceBuyerVerification);
KELVO_RECORD_CODEC(MarketplaceEntryStatus);
KELVO_RECORD_CODEC(Budget);
KELVO_RECORD_CODEC(BudgetList);
KELVO_RECORD_CODEC(CreditGrant);
KELVO_RECORD_CODEC(CreditGrantList);
KELVO_RECORD_CODEC(TopUp);
KELVO_RECORD_CODEC(TopUpList);
KELVO_RECORD_CODEC(MarketplaceContract);
KELVO_RECORD_CODEC(MarketplaceContractList);
KELVO_RECORD_CODEC(MarketplaceEntry);
KELVO_RECORD_CODEC(MarketplaceEntryList);

}  // namespace kelvo::api::v1
