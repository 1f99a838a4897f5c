// The InferenceEndpoint kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using InferenceEndpointSpec = RawObject;
using InferenceEndpointStatus = RawObject;

struct InferenceEndpoint : Object<InferenceEndpointSpec, InferenceEndpointStatus> {
  static constexpr const char* kKind = "InferenceEndpoint";
};
KELVO_KIND(InferenceEndpoint);
struct InferenceEndpointList : List<InferenceEndpoint> {
  static constexpr const char* kKind = "InferenceEndpointList";
};
KELVO_KIND(InferenceEndpointList);

// Registers InferenceEndpoint, InferenceEndpointList under kelvo.dev/v1.
Status addInferenceEndpointKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
