// The WebhookEndpoint kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using WebhookEndpointSpec = RawObject;
using WebhookEndpointStatus = RawObject;

struct WebhookEndpoint : Object<WebhookEndpointSpec, WebhookEndpointStatus> {
  static constexpr const char* kKind = "WebhookEndpoint";
};
KELVO_KIND(WebhookEndpoint);
struct WebhookEndpointList : List<WebhookEndpoint> {
  static constexpr const char* kKind = "WebhookEndpointList";
};
KELVO_KIND(WebhookEndpointList);

// Registers WebhookEndpoint, WebhookEndpointList under kelvo.dev/v1.
Status addWebhookEndpointKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
