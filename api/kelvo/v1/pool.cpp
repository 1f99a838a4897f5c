#include "api/kelvo/v1/pool.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addPoolKinds(kube::Scheme& s) {
  return s.add<Pool, PoolList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Pool);
KELVO_RECORD_CODEC(kelvo::api::v1::PoolList);
