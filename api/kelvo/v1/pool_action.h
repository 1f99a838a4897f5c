// The PoolAction kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using PoolActionSpec = RawObject;
using PoolActionStatus = RawObject;

struct PoolAction : Object<PoolActionSpec, PoolActionStatus> {
  static constexpr const char* kKind = "PoolAction";
};
KELVO_KIND(PoolAction);
struct PoolActionList : List<PoolAction> {
  static constexpr const char* kKind = "PoolActionList";
};
KELVO_KIND(PoolActionList);

// Registers PoolAction, PoolActionList under kelvo.dev/v1.
Status addPoolActionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
