#include "api/kelvo/v1/service_account.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addServiceAccountKinds(kube::Scheme& s) {
  return s.add<ServiceAccount, ServiceAccountList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::ServiceAccount);
KELVO_RECORD_CODEC(kelvo::api::v1::ServiceAccountList);
