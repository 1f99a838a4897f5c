// The Function kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using FunctionSpec = RawObject;
using FunctionStatus = RawObject;

struct Function : Object<FunctionSpec, FunctionStatus> {
  static constexpr const char* kKind = "Function";
};
KELVO_KIND(Function);
struct FunctionList : List<Function> {
  static constexpr const char* kKind = "FunctionList";
};
KELVO_KIND(FunctionList);

// Registers Function, FunctionList under kelvo.dev/v1.
Status addFunctionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
