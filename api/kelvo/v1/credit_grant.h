// The CreditGrant kind of kelvo.dev/v1: credit added to the account, and its
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Models a grant as the amount and source asked for in the spec and the running amounts kept in
// the status. The amounts are separate members that nothing here adds up or checks against each
// other, so code that changes one must update the others itself. Both records are wrapped by
// Object into the kind that addCreditGrantKinds registers.
struct CreditGrantSpec {
  // Amounts are text, so equality compares spelling: "5" and "5.00" are unequal. Parse them before
  // comparing values.
  std::string AmountUSD;
  std::string Source;
  std::string Reason;
  std::optional<kube::Time> ExpirationTime;
  std::string PromoCode;
  std::string Scope;
  friend bool operator==(const CreditGrantSpec&, const CreditGrantSpec&) = default;
};
KELVO_RECORD(CreditGrantSpec,
  KELVO_FIELD(AmountUSD, "amountUSD", Always),
  KELVO_FIELD(Source, "source", Always),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(ExpirationTime, "expirationTime", Empty),
  KELVO_FIELD(PromoCode, "promoCode", Empty),
  KELVO_FIELD(Scope, "scope", Empty));

struct CreditGrantStatus {
  std::string RemainingUSD;
  std::string HeldUSD;
  std::string SpentUSD;
  std::string ExpiredUSD;
  // Held by value and marked Always, while ExpirationTime in the spec is optional and can be
  // absent.
  kube::Time GrantedTime;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const CreditGrantStatus&, const CreditGrantStatus&) = default;
};
KELVO_RECORD(CreditGrantStatus,
  KELVO_FIELD(RemainingUSD, "remainingUSD", Empty),
  KELVO_FIELD(HeldUSD, "heldUSD", Empty),
  KELVO_FIELD(SpentUSD, "spentUSD", Empty),
  KELVO_FIELD(ExpiredUSD, "expiredUSD", Empty),
  KELVO_FIELD(GrantedTime, "grantedTime", Always),
  KELVO_FIELD(Conditions, "conditions", Empty));

struct CreditGrant : Object<CreditGrantSpec, CreditGrantStatus> {
  static constexpr const char* kKind = "CreditGrant";
};
KELVO_KIND(CreditGrant);
struct CreditGrantList : List<CreditGrant> {
  static constexpr const char* kKind = "CreditGrantList";
};
KELVO_KIND(CreditGrantList);

// Registers CreditGrant, CreditGrantList under kelvo.dev/v1.
Status addCreditGrantKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
