/*
 * Adds ServiceAccount and its list to a scheme in one call.
 */
#include "api/kelvo/v1/service_account.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addServiceAccountKinds(kube::Scheme& s) {
  return s.add<ServiceAccount, ServiceAccountList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
