// The AgentGroup kind of kelvo.dev/v1: runs of one agent grouped for
// evaluation, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// AgentGroupSpec holds this as an optional, so a group with no evaluation compares unequal to one
// whose evaluation has only default values.
struct AgentGroupEvaluation {
  std::string Environment;
  std::string Split;
  std::int32_t Tasks = 0;
  std::int32_t Repetitions = 0;
  // An absent timeout and a present zero duration are different values here, so test for presence
  // before reading it.
  std::optional<kube::GoDuration> Timeout;
  std::int64_t Seed = 0;
  // The defaulted comparison covers the members in declaration order, so a field added to the
  // struct joins equality by itself.
  friend bool operator==(const AgentGroupEvaluation&, const AgentGroupEvaluation&) = default;
};
// Ties members to their keys in the record. This list is kept by hand: a new member counts in
// operator== at once but needs its own entry here.
KELVO_RECORD(AgentGroupEvaluation,
  KELVO_FIELD(Environment, "environment", Always),
  KELVO_FIELD(Split, "split", Empty),
  KELVO_FIELD(Tasks, "tasks", Always),
  KELVO_FIELD(Repetitions, "repetitions", Empty),
  KELVO_FIELD(Timeout, "timeout", Empty),
  KELVO_FIELD(Seed, "seed", Empty));

// AgentGroupSpec holds the limits by value, so a group for which nobody set limits is the same as
// one with both set to 0.
struct AgentGroupLimits {
  std::int32_t MaxActive = 0;
  std::int32_t MaxPending = 0;
  friend bool operator==(const AgentGroupLimits&, const AgentGroupLimits&) = default;
};
KELVO_RECORD(AgentGroupLimits,
  KELVO_FIELD(MaxActive, "maxActive", Empty),
  KELVO_FIELD(MaxPending, "maxPending", Empty));

struct AgentGroupSpec {
  std::string Agent;
  std::optional<AgentGroupEvaluation> Evaluation;
  AgentGroupLimits Limits;
  // The amount is text and is compared as text: "5" and "5.00" are unequal although they are the
  // same sum.
  std::string MaxCostUSD;
  bool Sealed = false;
  std::string State;
  friend bool operator==(const AgentGroupSpec&, const AgentGroupSpec&) = default;
};
KELVO_RECORD(AgentGroupSpec,
  KELVO_FIELD(Agent, "agent", Always),
  KELVO_FIELD(Evaluation, "evaluation", Empty),
  KELVO_FIELD(Limits, "limits", Always),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(Sealed, "sealed", Empty),
  KELVO_FIELD(State, "state", Empty));

struct AgentGroupEvaluationStatus {
  bool Initialized = false;
  std::string EnvironmentDigest;
  std::string AgentUID;
  std::int64_t AgentRevision = 0;
  // Total is stored rather than derived from the counters below, so code that changes one of them
  // has to keep the other in step.
  std::int32_t Total = 0;
  std::int32_t Pending = 0;
  std::int32_t Passed = 0;
  std::int32_t Incorrect = 0;
  std::int32_t InvalidOutput = 0;
  std::int32_t Failed = 0;
  std::int32_t Cancelled = 0;
  std::int32_t MissingAnswer = 0;
  std::int32_t InfrastructureFailure = 0;
  // Optional, so that having no rate yet stays distinct from a rate of 0.0. A NaN must not be
  // stored: it is unequal to itself, so two copies of the same status would compare as different.
  std::optional<double> PassRate;
  std::optional<double> MeanReward;
  friend bool operator==(const AgentGroupEvaluationStatus&, const AgentGroupEvaluationStatus&) = default;
};
KELVO_RECORD(AgentGroupEvaluationStatus,
  KELVO_FIELD(Initialized, "initialized", Always),
  KELVO_FIELD(EnvironmentDigest, "environmentDigest", Empty),
  KELVO_FIELD(AgentUID, "agentUID", Empty),
  KELVO_FIELD(AgentRevision, "agentRevision", Empty),
  KELVO_FIELD(Total, "total", Always),
  KELVO_FIELD(Pending, "pending", Always),
  KELVO_FIELD(Passed, "passed", Always),
  KELVO_FIELD(Incorrect, "incorrect", Always),
  KELVO_FIELD(InvalidOutput, "invalidOutput", Always),
  KELVO_FIELD(Failed, "failed", Always),
  KELVO_FIELD(Cancelled, "cancelled", Always),
  KELVO_FIELD(MissingAnswer, "missingAnswer", Always),
  KELVO_FIELD(InfrastructureFailure, "infrastructureFailure", Always),
  KELVO_FIELD(PassRate, "passRate", Empty),
  KELVO_FIELD(MeanReward, "meanReward", Empty));

// Separate from the counters in AgentGroupEvaluationStatus, although Total, Failed and Cancelled
// occur in both. These are held by value and so exist for groups without an evaluation too.
struct AgentGroupCounts {
  std::int32_t Total = 0;
  std::int32_t Queued = 0;
  std::int32_t Active = 0;
  std::int32_t Waiting = 0;
  std::int32_t Succeeded = 0;
  std::int32_t Failed = 0;
  std::int32_t Cancelled = 0;
  friend bool operator==(const AgentGroupCounts&, const AgentGroupCounts&) = default;
};
KELVO_RECORD(AgentGroupCounts,
  KELVO_FIELD(Total, "total", Always),
  KELVO_FIELD(Queued, "queued", Always),
  KELVO_FIELD(Active, "active", Always),
  KELVO_FIELD(Waiting, "waiting", Always),
  KELVO_FIELD(Succeeded, "succeeded", Always),
  KELVO_FIELD(Failed, "failed", Always),
  KELVO_FIELD(Cancelled, "cancelled", Always));

// One reason with its count. The status keeps these in a vector, which does not itself stop the
// same reason from appearing twice.
struct AgentGroupBlocked {
  std::string Reason;
  std::int32_t Count = 0;
  friend bool operator==(const AgentGroupBlocked&, const AgentGroupBlocked&) = default;
};
KELVO_RECORD(AgentGroupBlocked,
  KELVO_FIELD(Reason, "reason", Always),
  KELVO_FIELD(Count, "count", Always));

struct AgentGroupStatus {
  std::string Phase;
  // By Kubernetes convention this is the metadata generation the status was computed from: with
  // generation 5 and a value of 4 here, the status still describes the older spec.
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::optional<AgentGroupEvaluationStatus> Evaluation;
  AgentGroupCounts Counts;
  // Vector equality depends on order, so the same reasons listed in another order make the status
  // compare as changed.
  std::vector<AgentGroupBlocked> BlockedReasons;
  std::string Cleanup;
  // The v1:: qualifier is needed because the member has the name of its type; an unqualified Cost
  // would change meaning inside the class.
  std::optional<v1::Cost> Cost;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  friend bool operator==(const AgentGroupStatus&, const AgentGroupStatus&) = default;
};
KELVO_RECORD(AgentGroupStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Evaluation, "evaluation", Empty),
  KELVO_FIELD(Counts, "counts", Always),
  KELVO_FIELD(BlockedReasons, "blockedReasons", Empty),
  KELVO_FIELD(Cleanup, "cleanup", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty));

// The Object template receives the spec and status types; only the kind name is added here.
struct AgentGroup : Object<AgentGroupSpec, AgentGroupStatus> {
  static constexpr const char* kKind = "AgentGroup";
};
KELVO_KIND(AgentGroup);
// Has to follow AgentGroup, which its base names as the element type.
struct AgentGroupList : List<AgentGroup> {
  static constexpr const char* kKind = "AgentGroupList";
};
KELVO_KIND(AgentGroupList);

// Registers AgentGroup, AgentGroupList under kelvo.dev/v1.
Status addAgentGroupKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
