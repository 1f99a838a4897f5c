#include "api/kelvo/v1/attempt.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addAttemptKinds(kube::Scheme& s) {
  return s.add<Attempt, AttemptList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Attempt);
KELVO_RECORD_CODEC(kelvo::api::v1::AttemptList);
