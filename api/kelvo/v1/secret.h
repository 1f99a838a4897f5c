// The Secret kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using SecretSpec = RawObject;
using SecretStatus = RawObject;

struct Secret : Object<SecretSpec, SecretStatus> {
  static constexpr const char* kKind = "Secret";
};
KELVO_KIND(Secret);
struct SecretList : List<Secret> {
  static constexpr const char* kKind = "SecretList";
};
KELVO_KIND(SecretList);

// Registers Secret, SecretList under kelvo.dev/v1.
Status addSecretKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
