/*
 * Hands the contract kind and its list to the scheme and returns its Status.
 */
#include "api/kelvo/v1/marketplace_contract.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addMarketplaceContractKinds(kube::Scheme& s) {
  return s.add<MarketplaceContract, MarketplaceContractList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
