/*
 * Hands the model kind and its list to the scheme.
 */
#include "api/kelvo/v1/model.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addModelKinds(kube::Scheme& s) {
  return s.add<Model, ModelList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
