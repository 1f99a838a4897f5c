// The Model kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using ModelSpec = RawObject;
using ModelStatus = RawObject;

struct Model : Object<ModelSpec, ModelStatus> {
  static constexpr const char* kKind = "Model";
};
KELVO_KIND(Model);
struct ModelList : List<Model> {
  static constexpr const char* kKind = "ModelList";
};
KELVO_KIND(ModelList);

// Registers Model, ModelList under kelvo.dev/v1.
Status addModelKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
