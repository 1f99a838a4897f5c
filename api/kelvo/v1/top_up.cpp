/*
 * Adds TopUp and its list to a scheme in one call.
 */
#include "api/kelvo/v1/top_up.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addTopUpKinds(kube::Scheme& s) {
  return s.add<TopUp, TopUpList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
