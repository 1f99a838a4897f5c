// The codecs of the CloudAccount records and kind.
#include "internal/records/codec.h"

#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(AWSAccount);
KELVO_RECORD_CODEC(GCPAccount);
KELVO_RECORD_CODEC(AzureAccount);
KELVO_RECORD_CODEC(KubernetesGPU);
KELVO_RECORD_CODEC(KubernetesAccount);
KELVO_RECORD_CODEC(CloudAccountSync);
KELVO_RECORD_CODEC(CloudExecute);
KELVO_RECORD_CODEC(CloudCredits);
KELVO_RECORD_CODEC(CloudAccountSpec);
KELVO_RECORD_CODEC(CloudGPUQuota);
KELVO_RECORD_CODEC(CloudInventorySummary);
KELVO_RECORD_CODEC(CloudSpendCoverage);
KELVO_RECORD_CODEC(CloudSpendPoint);
KELVO_RECORD_CODEC(CloudSpendService);
KELVO_RECORD_CODEC(CloudSpendRegion);
KELVO_RECORD_CODEC(CloudSpendForecast);
KELVO_RECORD_CODEC(CloudSpendCurrency);
KELVO_RECORD_CODEC(CloudSpendReport);
KELVO_RECORD_CODEC(CloudSpendSummary);
KELVO_RECORD_CODEC(CloudExecuteError);
KELVO_RECORD_CODEC(CloudExecuteStatus);
KELVO_RECORD_CODEC(CloudCreditStatus);
KELVO_RECORD_CODEC(CloudMachine);
KELVO_RECORD_CODEC(CloudAccountStatus);
KELVO_RECORD_CODEC(CloudAccount);
KELVO_RECORD_CODEC(CloudAccountList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addCloudAccountKinds(kube::Scheme& s) {
  return s.add<CloudAccount, CloudAccountList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
