/*
 * Adds Function and its list type to a scheme under kGroupVersion().
 */
#include "api/kelvo/v1/function.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addFunctionKinds(kube::Scheme& s) {
  return s.add<Function, FunctionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
