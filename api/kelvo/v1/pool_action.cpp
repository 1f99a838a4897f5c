/*
 * Adds PoolAction and PoolActionList to a scheme under the shared group version.
 */
#include "api/kelvo/v1/pool_action.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addPoolActionKinds(kube::Scheme& s) {
  return s.add<PoolAction, PoolActionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
