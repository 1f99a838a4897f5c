// The CreditGrant kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using CreditGrantSpec = RawObject;
using CreditGrantStatus = RawObject;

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
