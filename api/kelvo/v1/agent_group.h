// The AgentGroup kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using AgentGroupSpec = RawObject;
using AgentGroupStatus = RawObject;

struct AgentGroup : Object<AgentGroupSpec, AgentGroupStatus> {
  static constexpr const char* kKind = "AgentGroup";
};
KELVO_KIND(AgentGroup);
struct AgentGroupList : List<AgentGroup> {
  static constexpr const char* kKind = "AgentGroupList";
};
KELVO_KIND(AgentGroupList);

// Registers AgentGroup, AgentGroupList under kelvo.dev/v1.
Status addAgentGroupKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
