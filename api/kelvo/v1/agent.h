// The Agent and AgentRun kinds of kelvo.dev/v1: an agent definition (which
// has no status) and one run of an agent, and their records.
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

// Port has an initializer because a plain integer would otherwise start out indeterminate; the
// strings and the vector start empty by themselves.
struct AgentModel {
  std::string Access;
  std::vector<std::string> Families;
  std::string Name;
  std::string APIKeySecret;
  std::string Protocol;
  std::string BaseURL;
  std::string APIKeyField;
  std::string Sandbox;
  std::string Workspace;
  std::int32_t Port = 0;
  friend bool operator==(const AgentModel&, const AgentModel&) = default;
};
// Kept by hand beside the struct: a member added above but not here takes part in operator== yet
// is missing from the record's fields.
KELVO_RECORD(AgentModel,
  KELVO_FIELD(Access, "access", Empty),
  KELVO_FIELD(Families, "families", Empty),
  KELVO_FIELD(Name, "name", Empty),
  KELVO_FIELD(APIKeySecret, "apiKeySecret", Empty),
  KELVO_FIELD(Protocol, "protocol", Empty),
  KELVO_FIELD(BaseURL, "baseURL", Empty),
  KELVO_FIELD(APIKeyField, "apiKeyField", Empty),
  KELVO_FIELD(Sandbox, "sandbox", Empty),
  KELVO_FIELD(Workspace, "workspace", Empty),
  KELVO_FIELD(Port, "port", Empty));

// What an agent is defined by. Equality is memberwise and follows the order of lists, so the same
// Env entries in another order make a different spec.
struct AgentSpec {
  std::string Image;
  std::vector<EnvVar> Env;
  std::vector<SecretMount> Secrets;
  // Qualified because the member has the same name as its type; an unqualified name would change
  // meaning inside the struct.
  v1::Network Network;
  std::string System;
  AgentModel Model;
  std::int64_t MaxTokens = 0;
  std::int32_t MaxToolCalls = 0;
  std::int32_t MaxParallelAgents = 0;
  // An amount held as text, so equality compares spelling: "0.5" and "0.50" differ.
  std::string PerRunMaxCostUSD;
  std::string State;
  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};
KELVO_RECORD(AgentSpec,
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(Secrets, "secrets", Empty),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(System, "system", Empty),
  KELVO_FIELD(Model, "model", Always),
  KELVO_FIELD(MaxTokens, "maxTokens", Empty),
  KELVO_FIELD(MaxToolCalls, "maxToolCalls", Empty),
  KELVO_FIELD(MaxParallelAgents, "maxParallelAgents", Empty),
  KELVO_FIELD(PerRunMaxCostUSD, "perRunMaxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty));

// The request side of a run, apart from AgentRunStatus, which holds what is reported about it.
struct AgentRunSpec {
  std::string Agent;
  records::RawJSON Input;  // as written
  bool KeepAlive = false;
  std::int32_t Parallelism = 0;
  // Optional, so having no deadline is distinct from any time value, a zero one included.
  std::optional<kube::Time> Deadline;
  std::string Group;
  std::string TaskKey;
  std::vector<std::string> DependsOn;
  std::string State;
  friend bool operator==(const AgentRunSpec&, const AgentRunSpec&) = default;
};
KELVO_RECORD(AgentRunSpec,
  KELVO_FIELD(Agent, "agent", Always),
  KELVO_FIELD(Input, "input", Empty),
  KELVO_FIELD(KeepAlive, "keepAlive", Empty),
  KELVO_FIELD(Parallelism, "parallelism", Empty),
  KELVO_FIELD(Deadline, "deadline", Empty),
  KELVO_FIELD(Group, "group", Empty),
  KELVO_FIELD(TaskKey, "taskKey", Empty),
  KELVO_FIELD(DependsOn, "dependsOn", Empty),
  KELVO_FIELD(State, "state", Empty));

// One entry of AgentRunStatus::Turns. Calls are counted in 32 bits and tokens in 64, so token
// totals can pass 2,147,483,647.
struct AgentTurn {
  std::string Prompt;
  std::string Model;
  std::string Family;
  std::string RoutedBy;
  std::string FallbackReason;
  std::int32_t ModelCalls = 0;
  std::int32_t ToolCalls = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string CostUSD;
  friend bool operator==(const AgentTurn&, const AgentTurn&) = default;
};
// The four counts are marked Always where most numbers in this header are Empty; CostUSD, which is
// text, is Empty.
KELVO_RECORD(AgentTurn,
  KELVO_FIELD(Prompt, "prompt", Always),
  KELVO_FIELD(Model, "model", Always),
  KELVO_FIELD(Family, "family", Empty),
  KELVO_FIELD(RoutedBy, "routedBy", Always),
  KELVO_FIELD(FallbackReason, "fallbackReason", Empty),
  KELVO_FIELD(ModelCalls, "modelCalls", Always),
  KELVO_FIELD(ToolCalls, "toolCalls", Always),
  KELVO_FIELD(InputTokens, "inputTokens", Always),
  KELVO_FIELD(OutputTokens, "outputTokens", Always),
  KELVO_FIELD(CostUSD, "costUSD", Empty));

// Held through an optional in AgentRunStatus, which keeps "no steps reported" apart from a total
// of 0.
struct AgentRunSteps {
  std::int32_t Total = 0;
  friend bool operator==(const AgentRunSteps&, const AgentRunSteps&) = default;
};
KELVO_RECORD(AgentRunSteps,
  KELVO_FIELD(Total, "total", Always));

// Also optional in the status: an absent answer differs from a present one with an empty preview
// and size 0.
struct AgentRunAnswer {
  std::string Preview;
  std::int64_t Size = 0;
  std::string SHA256;
  friend bool operator==(const AgentRunAnswer&, const AgentRunAnswer&) = default;
};
KELVO_RECORD(AgentRunAnswer,
  KELVO_FIELD(Preview, "preview", Always),
  KELVO_FIELD(Size, "size", Always),
  KELVO_FIELD(SHA256, "sha256", Always));

// A default-constructed status has empty text, zero counts, no turns and no times, so it equals
// another that nothing has been written to.
struct AgentRunStatus {
  std::string Phase;
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::int64_t Revision = 0;
  std::string Sandbox;
  std::vector<AgentTurn> Turns;
  std::optional<AgentRunSteps> Steps;
  std::optional<AgentRunAnswer> Answer;
  // Needs the v1:: qualifier for the same reason as Network in AgentSpec.
  std::optional<v1::Cost> Cost;
  std::int32_t Dispatches = 0;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  friend bool operator==(const AgentRunStatus&, const AgentRunStatus&) = default;
};
// All members are marked Empty, unlike the records nested in it, which mark some or all of theirs
// Always.
KELVO_RECORD(AgentRunStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(Sandbox, "sandbox", Empty),
  KELVO_FIELD(Turns, "turns", Empty),
  KELVO_FIELD(Steps, "steps", Empty),
  KELVO_FIELD(Answer, "answer", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Dispatches, "dispatches", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty));

// None fills the place of the status type, where AgentRun passes AgentRunStatus.
struct Agent : Object<AgentSpec, None> {
  static constexpr const char* kKind = "Agent";
};
KELVO_KIND(Agent);
// Has to come after Agent, its element type. The kind name is a static constant, so it adds
// nothing to the size of an object.
struct AgentList : List<Agent> {
  static constexpr const char* kKind = "AgentList";
};
KELVO_KIND(AgentList);

// Pairs the requested spec with the reported status under one object; the list type below follows
// the same pattern as AgentList.
struct AgentRun : Object<AgentRunSpec, AgentRunStatus> {
  static constexpr const char* kKind = "AgentRun";
};
KELVO_KIND(AgentRun);
struct AgentRunList : List<AgentRun> {
  static constexpr const char* kKind = "AgentRunList";
};
KELVO_KIND(AgentRunList);

// Registers Agent, AgentList, AgentRun, AgentRunList under kelvo.dev/v1.
Status addAgentKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
