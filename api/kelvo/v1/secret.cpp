#include "api/kelvo/v1/secret.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addSecretKinds(kube::Scheme& s) {
  return s.add<Secret, SecretList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Secret);
KELVO_RECORD_CODEC(kelvo::api::v1::SecretList);
