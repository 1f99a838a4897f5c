#include "api/kelvo/v1/pipeline.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addPipelineKinds(kube::Scheme& s) {
  return s.add<Pipeline, PipelineList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Pipeline);
KELVO_RECORD_CODEC(kelvo::api::v1::PipelineList);
