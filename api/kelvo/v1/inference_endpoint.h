// The InferenceEndpoint kind of kelvo.dev/v1: a model served for the
// organisation, and its records.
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

// All three are optionals, so a limit of 0 is not confused with a limit left unset; code reading
// them must test for a value first.
struct InferenceEndpointLimits {
  std::optional<std::int64_t> RPM;
  std::optional<std::int64_t> TPM;
  std::optional<std::int64_t> MaxConcurrent;
  friend bool operator==(const InferenceEndpointLimits&, const InferenceEndpointLimits&) = default;
};
KELVO_RECORD(InferenceEndpointLimits,
  KELVO_FIELD(RPM, "rpm", Empty),
  KELVO_FIELD(TPM, "tpm", Empty),
  KELVO_FIELD(MaxConcurrent, "maxConcurrent", Empty));

struct InferenceEndpointSpec {
  std::string Model;
  std::string Deployment;
  // Held by value and marked Always, so an endpoint without limits still has a Limits record with
  // its three members unset.
  InferenceEndpointLimits Limits;
  // Decoding gives the same empty vector for a missing key and an empty list, so the two cannot
  // carry different meanings.
  std::vector<std::string> AllowedKeys;
  // Text rather than a number, with "" for no amount; it needs parsing before any arithmetic or
  // size comparison.
  std::string MaxCostUSD;
  std::string State;
  friend bool operator==(const InferenceEndpointSpec&, const InferenceEndpointSpec&) = default;
};
KELVO_RECORD(InferenceEndpointSpec,
  KELVO_FIELD(Model, "model", Always),
  KELVO_FIELD(Deployment, "deployment", Empty),
  KELVO_FIELD(Limits, "limits", Always),
  KELVO_FIELD(AllowedKeys, "allowedKeys", Empty),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty));

// All six keys are marked Always, so a quiet period shows explicit zeros instead of missing
// counters.
struct InferenceEndpointUsage {
  std::int64_t Requests = 0;
  std::int64_t Errors = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string CostUSD;
  std::int64_t OpenHolds = 0;
  friend bool operator==(const InferenceEndpointUsage&, const InferenceEndpointUsage&) = default;
};
KELVO_RECORD(InferenceEndpointUsage,
  KELVO_FIELD(Requests, "requests", Always),
  KELVO_FIELD(Errors, "errors", Always),
  KELVO_FIELD(InputTokens, "inputTokens", Always),
  KELVO_FIELD(OutputTokens, "outputTokens", Always),
  KELVO_FIELD(CostUSD, "costUSD", Always),
  KELVO_FIELD(OpenHolds, "openHolds", Always));

// Unlike the usage record, each key here is marked Empty, so a status nobody has filled in needs
// no keys.
struct InferenceEndpointStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  // Separate from InferenceEndpointSpec::Model; setting one does not change the other.
  std::string Model;
  // Unset means no figures at all, which differs from a usage record whose counters are all 0.
  std::optional<InferenceEndpointUsage> Usage24h;
  friend bool operator==(const InferenceEndpointStatus&, const InferenceEndpointStatus&) = default;
};
KELVO_RECORD(InferenceEndpointStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Model, "model", Empty),
  KELVO_FIELD(Usage24h, "usage24h", Empty));

// Binds the spec and status records above to one kind.
struct InferenceEndpoint : Object<InferenceEndpointSpec, InferenceEndpointStatus> {
  static constexpr const char* kKind = "InferenceEndpoint";
};
KELVO_KIND(InferenceEndpoint);
// Registered together with InferenceEndpoint.
struct InferenceEndpointList : List<InferenceEndpoint> {
  static constexpr const char* kKind = "InferenceEndpointList";
};
KELVO_KIND(InferenceEndpointList);

// Registers InferenceEndpoint, InferenceEndpointList under kelvo.dev/v1.
Status addInferenceEndpointKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
