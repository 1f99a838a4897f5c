// The WebhookEndpoint kind of kelvo.dev/v1: an address that receives signed
// event deliveries, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Equality is memberwise through the defaulted operator, so a member added here is compared at
// once, but it also needs its own KELVO_FIELD line below, since that list is written by hand.
struct WebhookEndpointSpec {
  std::string URL;
  // Vector equality follows order and count: the same event types listed in another order, or one
  // listed twice, make two specs unequal.
  std::vector<std::string> EventTypes;
  std::vector<std::string> Projects;
  // Holds three states: unset, true and false. Unset and a present false compare unequal, so code
  // that flattens this to a plain bool loses a distinction.
  std::optional<bool> Enabled;  // a present false is kept
  std::string Description;
  friend bool operator==(const WebhookEndpointSpec&, const WebhookEndpointSpec&) = default;
};
KELVO_RECORD(WebhookEndpointSpec,
  KELVO_FIELD(URL, "url", Always),
  KELVO_FIELD(EventTypes, "eventTypes", Empty),
  KELVO_FIELD(Projects, "projects", Empty),
  KELVO_FIELD(Enabled, "enabled", Empty),
  KELVO_FIELD(Description, "description", Empty));

// The time itself has no unset form; a status without a rotation leaves its whole SecretRotation
// optional empty instead.
struct WebhookSecretRotation {
  kube::Time PreviousExpirationTime;
  friend bool operator==(const WebhookSecretRotation&, const WebhookSecretRotation&) = default;
};
KELVO_RECORD(WebhookSecretRotation,
  KELVO_FIELD(PreviousExpirationTime, "previousExpirationTime", Always));

struct WebhookLastDelivery {
  kube::Time Time;
  std::string EventType;
  // The zero initialisers matter for a default-built record: without them the defaulted equality
  // would read indeterminate integers.
  std::int32_t StatusCode = 0;
  std::int32_t Attempt = 0;
  friend bool operator==(const WebhookLastDelivery&, const WebhookLastDelivery&) = default;
};
KELVO_RECORD(WebhookLastDelivery,
  KELVO_FIELD(Time, "time", Always),
  KELVO_FIELD(EventType, "eventType", Always),
  KELVO_FIELD(StatusCode, "statusCode", Always),
  KELVO_FIELD(Attempt, "attempt", Always));

struct WebhookDeliveryCounts {
  std::int32_t Succeeded = 0;
  std::int32_t Failed = 0;
  friend bool operator==(const WebhookDeliveryCounts&, const WebhookDeliveryCounts&) = default;
};
KELVO_RECORD(WebhookDeliveryCounts,
  KELVO_FIELD(Succeeded, "succeeded", Always),
  KELVO_FIELD(Failed, "failed", Always));

// The records held here are declared above it because std::optional needs a complete type.
struct WebhookEndpointStatus {
  std::string SigningSecret;  // never printed
  std::optional<WebhookSecretRotation> SecretRotation;
  std::optional<WebhookLastDelivery> LastDelivery;
  // An empty optional is unequal to present counts of 0 and 0, so "no figures" and "nothing
  // delivered" stay apart.
  std::optional<WebhookDeliveryCounts> Deliveries24h;
  std::optional<kube::Time> FailingSince;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  friend bool operator==(const WebhookEndpointStatus&, const WebhookEndpointStatus&) = default;
};
KELVO_RECORD(WebhookEndpointStatus,
  KELVO_FIELD(SigningSecret, "signingSecret", Empty),
  KELVO_FIELD(SecretRotation, "secretRotation", Empty),
  KELVO_FIELD(LastDelivery, "lastDelivery", Empty),
  KELVO_FIELD(Deliveries24h, "deliveries24h", Empty),
  KELVO_FIELD(FailingSince, "failingSince", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty));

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
