// The MarketplaceContract kind of kelvo.dev/v1: an agreement on capacity
// between a buyer and a seller organisation, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Holds the parties, the capacity and the money of one agreement. Equality compares every member,
// so two specs differ even when only the spelling of an amount does.
struct MarketplaceContractSpec {
  std::string BuyerOrg;
  std::string SellerOrg;
  std::string BuyerName;
  std::string SellerName;
  std::string Request;
  std::string Listing;
  // In the Kubernetes manner, a UID tells an object from a later one with the same name, and a
  // generation tells one version of its spec from the next.
  std::string RequestUID;
  std::string ListingUID;
  std::int64_t RequestGeneration = 0;
  std::int64_t ListingGeneration = 0;
  std::string Hardware;
  std::string Region;
  std::string Network;
  std::int32_t MemoryGiB = 0;
  std::int32_t Quantity = 0;
  kube::Time StartsAt;
  kube::Time EndsAt;
  kube::Time ExpiresAt;
  // Amounts are text, which avoids binary rounding; "1.50" and "1.5" therefore compare as
  // different.
  std::string TotalUSD;
  std::string CapacityUSD;
  std::string CostAllowanceUSD;
  std::string Terms;
  friend bool operator==(const MarketplaceContractSpec&, const MarketplaceContractSpec&) = default;
};
// A new member is compared by the defaulted == at once, but gets its key only when it is also
// listed here.
KELVO_RECORD(MarketplaceContractSpec,
  KELVO_FIELD(BuyerOrg, "buyerOrg", Always),
  KELVO_FIELD(SellerOrg, "sellerOrg", Always),
  KELVO_FIELD(BuyerName, "buyerName", Always),
  KELVO_FIELD(SellerName, "sellerName", Always),
  KELVO_FIELD(Request, "request", Always),
  KELVO_FIELD(Listing, "listing", Always),
  KELVO_FIELD(RequestUID, "requestUID", Always),
  KELVO_FIELD(ListingUID, "listingUID", Always),
  KELVO_FIELD(RequestGeneration, "requestGeneration", Always),
  KELVO_FIELD(ListingGeneration, "listingGeneration", Always),
  KELVO_FIELD(Hardware, "hardware", Always),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(MemoryGiB, "memoryGiB", Always),
  KELVO_FIELD(Quantity, "quantity", Always),
  KELVO_FIELD(StartsAt, "startsAt", Always),
  KELVO_FIELD(EndsAt, "endsAt", Always),
  KELVO_FIELD(ExpiresAt, "expiresAt", Always),
  KELVO_FIELD(TotalUSD, "totalUSD", Always),
  KELVO_FIELD(CapacityUSD, "capacityUSD", Always),
  KELVO_FIELD(CostAllowanceUSD, "costAllowanceUSD", Always),
  KELVO_FIELD(Terms, "terms", Always));

// Each side has its own confirmation, so one may be set while the other is still missing. A
// decline has a single time for both sides, and DeclinedBy is the only member beside it.
struct MarketplaceContractStatus {
  // An empty optional means no time at all and is not equal to one that holds a default Time.
  std::optional<kube::Time> BuyerConfirmedAt;
  std::optional<kube::Time> SellerConfirmedAt;
  std::optional<kube::Time> DeclinedAt;
  std::string DeclinedBy;
  std::string BuyerConfirmedBy;
  std::string SellerConfirmedBy;
  friend bool operator==(const MarketplaceContractStatus&, const MarketplaceContractStatus&) = default;
};
// Every field is marked Empty, unlike the spec, where all are Always.
KELVO_RECORD(MarketplaceContractStatus,
  KELVO_FIELD(BuyerConfirmedAt, "buyerConfirmedAt", Empty),
  KELVO_FIELD(SellerConfirmedAt, "sellerConfirmedAt", Empty),
  KELVO_FIELD(DeclinedAt, "declinedAt", Empty),
  KELVO_FIELD(DeclinedBy, "declinedBy", Empty),
  KELVO_FIELD(BuyerConfirmedBy, "buyerConfirmedBy", Empty),
  KELVO_FIELD(SellerConfirmedBy, "sellerConfirmedBy", Empty));

// The spec and status types are joined by the Object template; kKind holds the name as text.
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
