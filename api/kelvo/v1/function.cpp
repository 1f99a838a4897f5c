#include "api/kelvo/v1/function.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addFunctionKinds(kube::Scheme& s) {
  return s.add<Function, FunctionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Function);
KELVO_RECORD_CODEC(kelvo::api::v1::FunctionList);
