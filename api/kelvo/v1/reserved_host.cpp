/*
 * Adds ReservedHost and its list to a scheme in one call.
 */
#include "api/kelvo/v1/reserved_host.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addReservedHostKinds(kube::Scheme& s) {
  return s.add<ReservedHost, ReservedHostList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
