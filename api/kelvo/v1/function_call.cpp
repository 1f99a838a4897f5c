#include "api/kelvo/v1/function_call.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addFunctionCallKinds(kube::Scheme& s) {
  return s.add<FunctionCall, FunctionCallList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::FunctionCall);
KELVO_RECORD_CODEC(kelvo::api::v1::FunctionCallList);
