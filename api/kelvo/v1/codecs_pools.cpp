// The codecs of the Pool and PoolAction records and kinds.
#include "internal/records/codec.h"

#include "api/kelvo/v1/pool.h"
#include "api/kelvo/v1/pool_action.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(PoolRouting);
KELVO_RECORD_CODEC(PoolPredict);
KELVO_RECORD_CODEC(PoolActPolicy);
KELVO_RECORD_CODEC(PoolAct);
KELVO_RECORD_CODEC(PoolSpec);
KELVO_RECORD_CODEC(DeviceCounts);
KELVO_RECORD_CODEC(PoolCapacity);
KELVO_RECORD_CODEC(PoolPredictStatus);
KELVO_RECORD_CODEC(PoolForecastSummary);
KELVO_RECORD_CODEC(PriceConsent);
KELVO_RECORD_CODEC(PoolRoutingStatus);
KELVO_RECORD_CODEC(PoolActStatus);
KELVO_RECORD_CODEC(PoolStatus);
KELVO_RECORD_CODEC(PoolActionTargets);
KELVO_RECORD_CODEC(PoolRoutingChange);
KELVO_RECORD_CODEC(PoolActionSpec);
KELVO_RECORD_CODEC(PoolActionResult);
KELVO_RECORD_CODEC(PoolActionStatus);
KELVO_RECORD_CODEC(Pool);
KELVO_RECORD_CODEC(PoolList);
KELVO_RECORD_CODEC(PoolAction);
KELVO_RECORD_CODEC(PoolActionList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addPoolKinds(kube::Scheme& s) {
  return s.add<Pool, PoolList>(kGroupVersion());
}

Status addPoolActionKinds(kube::Scheme& s) {
  return s.add<PoolAction, PoolActionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
