/*
 * Adds Pool and PoolList to a scheme under the shared group version.
 */
#include "api/kelvo/v1/pool.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addPoolKinds(kube::Scheme& s) {
  return s.add<Pool, PoolList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
