// The PoolAction kind of kelvo.dev/v1: one proposed or applied action on a
// Pool, with its mode and decision.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Both lists may be empty, yet PoolActionSpec marks the record Always, so an action without
// targets still has a targets key.
struct PoolActionTargets {
  std::vector<std::string> Nodes;
  std::vector<std::string> Objects;
  friend bool operator==(const PoolActionTargets&, const PoolActionTargets&) = default;
};
KELVO_RECORD(PoolActionTargets,
  KELVO_FIELD(Nodes, "nodes", Empty),
  KELVO_FIELD(Objects, "objects", Empty));

// Serves as both Change in the spec and Previous in the status, so a field added or renamed here
// shows up in both places.
struct PoolRoutingChange {
  // The one field here that can tell unset from zero; BurstToMarket uses "" and BurstMaxGPUs uses
  // 0 for both.
  std::optional<kube::GoDuration> WaitTimeout;
  std::string BurstToMarket;
  std::int32_t BurstMaxGPUs = 0;
  friend bool operator==(const PoolRoutingChange&, const PoolRoutingChange&) = default;
};
KELVO_RECORD(PoolRoutingChange,
  KELVO_FIELD(WaitTimeout, "waitTimeout", Empty),
  KELVO_FIELD(BurstToMarket, "burstToMarket", Empty),
  KELVO_FIELD(BurstMaxGPUs, "burstMaxGPUs", Empty));

struct PoolActionSpec {
  // Refers to the pool by text, so this header has no need of pool.h.
  std::string Pool;
  std::string Action;
  PoolActionTargets Targets;
  std::string Recommendation;
  std::string Reason;
  std::string EstimatedSavingsUSD;
  std::string OpportunityCostUSD;
  std::string Mode;
  std::string Decision;
  std::optional<PoolRoutingChange> Change;
  // Unset means no time was given, which is not the same as a zero time; code comparing it with
  // the clock must check for a value first.
  std::optional<kube::Time> ExpirationTime;
  friend bool operator==(const PoolActionSpec&, const PoolActionSpec&) = default;
};
KELVO_RECORD(PoolActionSpec,
  KELVO_FIELD(Pool, "pool", Always),
  KELVO_FIELD(Action, "action", Always),
  KELVO_FIELD(Targets, "targets", Always),
  KELVO_FIELD(Recommendation, "recommendation", Empty),
  KELVO_FIELD(Reason, "reason", Always),
  KELVO_FIELD(EstimatedSavingsUSD, "estimatedSavingsUSD", Empty),
  KELVO_FIELD(OpportunityCostUSD, "opportunityCostUSD", Empty),
  KELVO_FIELD(Mode, "mode", Always),
  KELVO_FIELD(Decision, "decision", Empty),
  KELVO_FIELD(Change, "change", Empty),
  KELVO_FIELD(ExpirationTime, "expirationTime", Empty));

struct PoolActionResult {
  std::string Target;
  std::string Outcome;
  std::string Message;
  friend bool operator==(const PoolActionResult&, const PoolActionResult&) = default;
};
KELVO_RECORD(PoolActionResult,
  KELVO_FIELD(Target, "target", Always),
  KELVO_FIELD(Outcome, "outcome", Always),
  KELVO_FIELD(Message, "message", Empty));

struct PoolActionStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  // Always, while Revertible is Empty: a default status spells out executed as false but need not
  // mention revertible.
  bool Executed = false;
  std::string Reason;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  // Order is kept and Target is not a unique key: the vector can hold two results for one target.
  std::vector<PoolActionResult> Results;
  bool Revertible = false;
  std::optional<PoolRoutingChange> Previous;
  // One entry per key: assigning again through operator[] replaces the old text, whereas insert
  // keeps it.
  std::map<std::string, std::string> HandledRequests;
  friend bool operator==(const PoolActionStatus&, const PoolActionStatus&) = default;
};
KELVO_RECORD(PoolActionStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(Executed, "executed", Always),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(Results, "results", Empty),
  KELVO_FIELD(Revertible, "revertible", Empty),
  KELVO_FIELD(Previous, "previous", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty));

// The list below is a type of its own with its own kKind, and both are passed to the scheme in one
// call.
struct PoolAction : Object<PoolActionSpec, PoolActionStatus> {
  static constexpr const char* kKind = "PoolAction";
};
KELVO_KIND(PoolAction);
struct PoolActionList : List<PoolAction> {
  static constexpr const char* kKind = "PoolActionList";
};
KELVO_KIND(PoolActionList);

// Registers PoolAction, PoolActionList under kelvo.dev/v1.
Status addPoolActionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
