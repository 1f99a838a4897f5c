// The Agent and AgentRun kinds of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using AgentSpec = RawObject;
using AgentRunSpec = RawObject;
using AgentRunStatus = RawObject;

struct Agent : Object<AgentSpec, None> {
  static constexpr const char* kKind = "Agent";
};
KELVO_KIND(Agent);
struct AgentList : List<Agent> {
  static constexpr const char* kKind = "AgentList";
};
KELVO_KIND(AgentList);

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
