/*
 * Adds AgentGroup and its list in one scheme call and returns that call's Status.
 */
#include "api/kelvo/v1/agent_group.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addAgentGroupKinds(kube::Scheme& s) {
  return s.add<AgentGroup, AgentGroupList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
