#include "api/kelvo/v1/webhook_endpoint.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addWebhookEndpointKinds(kube::Scheme& s) {
  return s.add<WebhookEndpoint, WebhookEndpointList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::WebhookEndpoint);
KELVO_RECORD_CODEC(kelvo::api::v1::WebhookEndpointList);
