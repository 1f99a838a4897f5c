/*
 * Adds CreditGrant and its list type to a scheme under kGroupVersion().
 */
#include "api/kelvo/v1/credit_grant.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addCreditGrantKinds(kube::Scheme& s) {
  return s.add<CreditGrant, CreditGrantList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
