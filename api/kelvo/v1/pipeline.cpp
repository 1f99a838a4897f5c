/*
 * Adds Pipeline and PipelineList to a scheme under the shared group version.
 */
#include "api/kelvo/v1/pipeline.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addPipelineKinds(kube::Scheme& s) {
  return s.add<Pipeline, PipelineList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
