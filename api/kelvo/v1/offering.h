// The Offering kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using OfferingSpec = RawObject;
using OfferingStatus = RawObject;

struct Offering : Object<OfferingSpec, OfferingStatus> {
  static constexpr const char* kKind = "Offering";
};
KELVO_KIND(Offering);
struct OfferingList : List<Offering> {
  static constexpr const char* kKind = "OfferingList";
};
KELVO_KIND(OfferingList);

// Registers Offering, OfferingList under kelvo.dev/v1.
Status addOfferingKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
