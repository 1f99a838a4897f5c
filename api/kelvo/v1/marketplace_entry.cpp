#include "api/kelvo/v1/marketplace_entry.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addMarketplaceEntryKinds(kube::Scheme& s) {
  return s.add<MarketplaceEntry, MarketplaceEntryList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::MarketplaceEntry);
KELVO_RECORD_CODEC(kelvo::api::v1::MarketplaceEntryList);
