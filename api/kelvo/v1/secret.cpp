/*
 * Adds Secret and its list to a scheme in one call.
 */
#include "api/kelvo/v1/secret.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addSecretKinds(kube::Scheme& s) {
  return s.add<Secret, SecretList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
