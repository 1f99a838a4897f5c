// The MarketplaceContract kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using MarketplaceContractSpec = RawObject;
using MarketplaceContractStatus = RawObject;

struct MarketplaceContract : Object<MarketplaceContractSpec, MarketplaceContractStatus> {
  static constexpr const char* kKind = "MarketplaceContract";
};
KELVO_KIND(MarketplaceContract);
struct MarketplaceContractList : List<MarketplaceContract> {
  static constexpr const char* kKind = "MarketplaceContractList";
};
KELVO_KIND(MarketplaceContractList);

// Registers MarketplaceContract, MarketplaceContractList under kelvo.dev/v1.
Status addMarketplaceContractKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
