#include "api/kelvo/v1/environment.h"

#include <algorithm>

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

bool Environment::HasMode(std::string_view mode) const {
  return std::find(spec.Modes.begin(), spec.Modes.end(), mode) != spec.Modes.end();
}

Status addEnvironmentKinds(kube::Scheme& s) {
  return s.add<Environment, EnvironmentList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
