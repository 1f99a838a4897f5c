// The TopUp kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using TopUpSpec = RawObject;
using TopUpStatus = RawObject;

struct TopUp : Object<TopUpSpec, TopUpStatus> {
  static constexpr const char* kKind = "TopUp";
};
KELVO_KIND(TopUp);
struct TopUpList : List<TopUp> {
  static constexpr const char* kKind = "TopUpList";
};
KELVO_KIND(TopUpList);

// Registers TopUp, TopUpList under kelvo.dev/v1.
Status addTopUpKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
