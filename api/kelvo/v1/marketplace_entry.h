// The MarketplaceEntry kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using MarketplaceEntrySpec = RawObject;
using MarketplaceEntryStatus = RawObject;

struct MarketplaceEntry : Object<MarketplaceEntrySpec, MarketplaceEntryStatus> {
  static constexpr const char* kKind = "MarketplaceEntry";
};
KELVO_KIND(MarketplaceEntry);
struct MarketplaceEntryList : List<MarketplaceEntry> {
  static constexpr const char* kKind = "MarketplaceEntryList";
};
KELVO_KIND(MarketplaceEntryList);

// Registers MarketplaceEntry, MarketplaceEntryList under kelvo.dev/v1.
Status addMarketplaceEntryKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
