// The codecs of the WebhookEndpoint, Secret and ServiceAccount records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/webhook_endpoint.h"
#include "api/kelvo/v1/secret.h"
#include "api/kelvo/v1/service_account.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(WebhookEndpointSpec);
KELVO_RECORD_CODEC(WebhookSecretRotation);
KELVO_RECORD_CODEC(WebhookLastDelivery);
KELVO_RECORD_CODEC(WebhookDeliveryCounts);
KELVO_RECORD_CODEC(WebhookEndpointStatus);
KELVO_RECORD_CODEC(SecretSpec);
KELVO_RECORD_CODEC(SecretVersionInfo);
KELVO_RECORD_CODEC(SecretStatus);
KELVO_RECORD_CODEC(ServiceAccountSpec);
KELVO_RECORD_CODEC(ServiceAccountStatus);
KELVO_RECORD_CODEC(WebhookEndpoint);
KELVO_RECORD_CODEC(WebhookEndpointList);
KELVO_RECORD_CODEC(Secret);
KELVO_RECORD_CODEC(SecretList);
KELVO_RECORD_CODEC(ServiceAccount);
KELVO_RECORD_CODEC(ServiceAccountList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addSecretKinds(kube::Scheme& s) {
  return s.add<Secret, SecretList>(kGroupVersion());
}

Status addServiceAccountKinds(kube::Scheme& s) {
  return s.add<ServiceAccount, ServiceAccountList>(kGroupVersion());
}

Status addWebhookEndpointKinds(kube::Scheme& s) {
  return s.add<WebhookEndpoint, WebhookEndpointList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
