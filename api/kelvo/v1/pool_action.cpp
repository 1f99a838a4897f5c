#include "api/kelvo/v1/pool_action.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addPoolActionKinds(kube::Scheme& s) {
  return s.add<PoolAction, PoolActionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::PoolAction);
KELVO_RECORD_CODEC(kelvo::api::v1::PoolActionList);
