/*
 * Adds both agent kinds and their lists to a scheme, returning its status.
 */
#include "api/kelvo/v1/agent.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addAgentKinds(kube::Scheme& s) {
  return s.add<Agent, AgentList, AgentRun, AgentRunList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
