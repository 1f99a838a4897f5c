#include "api/kelvo/v1/cloud_account.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addCloudAccountKinds(kube::Scheme& s) {
  return s.add<CloudAccount, CloudAccountList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
