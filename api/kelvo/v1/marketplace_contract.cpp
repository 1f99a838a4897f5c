#include "api/kelvo/v1/marketplace_contract.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addMarketplaceContractKinds(kube::Scheme& s) {
  return s.add<MarketplaceContract, MarketplaceContractList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::MarketplaceContract);
KELVO_RECORD_CODEC(kelvo::api::v1::MarketplaceContractList);
