/*
 * Adds Connection and its list type to a scheme under kGroupVersion().
 */
#include "api/kelvo/v1/connection.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addConnectionKinds(kube::Scheme& s) {
  return s.add<Connection, ConnectionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
