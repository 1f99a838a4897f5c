// The FunctionCall kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using FunctionCallSpec = RawObject;
using FunctionCallStatus = RawObject;

struct FunctionCall : Object<FunctionCallSpec, FunctionCallStatus> {
  static constexpr const char* kKind = "FunctionCall";
};
KELVO_KIND(FunctionCall);
struct FunctionCallList : List<FunctionCall> {
  static constexpr const char* kKind = "FunctionCallList";
};
KELVO_KIND(FunctionCallList);

// Registers FunctionCall, FunctionCallList under kelvo.dev/v1.
Status addFunctionCallKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
