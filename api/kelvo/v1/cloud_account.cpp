#include "api/kelvo/v1/cloud_account.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addCloudAccountKinds(kube::Scheme& s) {
  return s.add<CloudAccount, CloudAccountList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::CloudAccount);
KELVO_RECORD_CODEC(kelvo::api::v1::CloudAccountList);
