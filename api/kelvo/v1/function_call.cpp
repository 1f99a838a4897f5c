/*
 * Adds one kind and its list to the caller's scheme, passing back that call's Status.
 */
#include "api/kelvo/v1/function_call.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addFunctionCallKinds(kube::Scheme& s) {
  return s.add<FunctionCall, FunctionCallList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
