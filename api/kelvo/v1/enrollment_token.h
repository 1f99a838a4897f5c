// The EnrollmentToken kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using EnrollmentTokenSpec = RawObject;
using EnrollmentTokenStatus = RawObject;

struct EnrollmentToken : Object<EnrollmentTokenSpec, EnrollmentTokenStatus> {
  static constexpr const char* kKind = "EnrollmentToken";
};
KELVO_KIND(EnrollmentToken);
struct EnrollmentTokenList : List<EnrollmentToken> {
  static constexpr const char* kKind = "EnrollmentTokenList";
};
KELVO_KIND(EnrollmentTokenList);

// Registers EnrollmentToken, EnrollmentTokenList under kelvo.dev/v1.
Status addEnrollmentTokenKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
