#include "api/kelvo/v1/agent.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addAgentKinds(kube::Scheme& s) {
  return s.add<Agent, AgentList, AgentRun, AgentRunList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Agent);
KELVO_RECORD_CODEC(kelvo::api::v1::AgentList);
KELVO_RECORD_CODEC(kelvo::api::v1::AgentRun);
KELVO_RECORD_CODEC(kelvo::api::v1::AgentRunList);
