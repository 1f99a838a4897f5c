// The Pool kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using PoolSpec = RawObject;
using PoolStatus = RawObject;

struct Pool : Object<PoolSpec, PoolStatus> {
  static constexpr const char* kKind = "Pool";
};
KELVO_KIND(Pool);
struct PoolList : List<Pool> {
  static constexpr const char* kKind = "PoolList";
};
KELVO_KIND(PoolList);

// Registers Pool, PoolList under kelvo.dev/v1.
Status addPoolKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
