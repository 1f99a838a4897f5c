/*
 * Adds EnrollmentToken and its list type to a scheme under kGroupVersion().
 */
#include "api/kelvo/v1/enrollment_token.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addEnrollmentTokenKinds(kube::Scheme& s) {
  return s.add<EnrollmentToken, EnrollmentTokenList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
