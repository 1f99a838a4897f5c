/*
 * Adds one kind and its list to the caller's scheme, passing back that call's Status.
 */
#include "api/kelvo/v1/inference_endpoint.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addInferenceEndpointKinds(kube::Scheme& s) {
  return s.add<InferenceEndpoint, InferenceEndpointList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
