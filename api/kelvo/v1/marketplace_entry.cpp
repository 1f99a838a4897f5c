/*
 * Hands the entry kind and its list to the scheme, returning its Status.
 */
#include "api/kelvo/v1/marketplace_entry.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addMarketplaceEntryKinds(kube::Scheme& s) {
  return s.add<MarketplaceEntry, MarketplaceEntryList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
