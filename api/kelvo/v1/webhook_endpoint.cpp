/*
 * Adds the object and list types in one call and returns the scheme's status unchanged.
 */
#include "api/kelvo/v1/webhook_endpoint.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addWebhookEndpointKinds(kube::Scheme& s) {
  return s.add<WebhookEndpoint, WebhookEndpointList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
