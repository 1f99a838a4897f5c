// The Pipeline kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using PipelineSpec = RawObject;
using PipelineStatus = RawObject;

struct Pipeline : Object<PipelineSpec, PipelineStatus> {
  static constexpr const char* kKind = "Pipeline";
};
KELVO_KIND(Pipeline);
struct PipelineList : List<Pipeline> {
  static constexpr const char* kKind = "PipelineList";
};
KELVO_KIND(PipelineList);

// Registers Pipeline, PipelineList under kelvo.dev/v1.
Status addPipelineKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
