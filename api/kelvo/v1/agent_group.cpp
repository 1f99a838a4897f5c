#include "api/kelvo/v1/agent_group.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addAgentGroupKinds(kube::Scheme& s) {
  return s.add<AgentGroup, AgentGroupList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::AgentGroup);
KELVO_RECORD_CODEC(kelvo::api::v1::AgentGroupList);
