// The codecs of the billing and marketplace records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/budget.h"
#include "api/kelvo/v1/credit_grant.h"
#include "api/kelvo/v1/top_up.h"
#include "api/kelvo/v1/marketplace_contract.h"
#include "api/kelvo/v1/marketplace_entry.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for budgets, credit grants, top-ups and the two marketplace kinds, and
// registers those kinds with the caller's scheme. The first block covers the specs, statuses and
// the records inside them, the second the kinds and lists. Each of the functions at the end
// registers a single kind together with its list under kGroupVersion() and passes the scheme's
// Status straight back, keeping no state of its own.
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
// Every kind and list from here to the end of the block is also named in an add call below; having
// a codec does not by itself put a type in the scheme.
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

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addBudgetKinds(kube::Scheme& s) {
  return s.add<Budget, BudgetList>(kGroupVersion());
}

Status addCreditGrantKinds(kube::Scheme& s) {
  return s.add<CreditGrant, CreditGrantList>(kGroupVersion());
}

Status addMarketplaceContractKinds(kube::Scheme& s) {
  return s.add<MarketplaceContract, MarketplaceContractList>(kGroupVersion());
}

Status addMarketplaceEntryKinds(kube::Scheme& s) {
  return s.add<MarketplaceEntry, MarketplaceEntryList>(kGroupVersion());
}

// Independent of the other registrations here: it touches only the scheme it is given.
Status addTopUpKinds(kube::Scheme& s) {
  return s.add<TopUp, TopUpList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
