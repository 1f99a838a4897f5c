#include "api/kelvo/v1/environment.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addEnvironmentKinds(kube::Scheme& s) {
  return s.add<Environment, EnvironmentList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Environment);
KELVO_RECORD_CODEC(kelvo::api::v1::EnvironmentList);
