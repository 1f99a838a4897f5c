/*
 * Adds Attempt and its list to the scheme in one call.
 */
#include "api/kelvo/v1/attempt.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addAttemptKinds(kube::Scheme& s) {
  return s.add<Attempt, AttemptList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
