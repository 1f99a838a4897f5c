#include "api/kelvo/v1/environment.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addEnvironmentKinds(kube::Scheme& s) {
  return s.add<Environment, EnvironmentList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
