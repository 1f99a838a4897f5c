// The codecs of the agent and model records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/agent.h"
#include "api/kelvo/v1/agent_group.h"
#include "api/kelvo/v1/model.h"
#include "api/kelvo/v1/inference_endpoint.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for the agent, agent group, model and inference endpoint records, then
// registers their kinds with a scheme supplied by the caller. Specs, statuses and their parts come
// first, the kinds and their lists after them. Each registration function hands its kinds and list
// types to the scheme in one call, under the version from kGroupVersion(), and returns the
// resulting Status unchanged, so the caller has to act on a failure.
KELVO_RECORD_CODEC(AgentModel);
KELVO_RECORD_CODEC(AgentSpec);
KELVO_RECORD_CODEC(AgentRunSpec);
KELVO_RECORD_CODEC(AgentTurn);
KELVO_RECORD_CODEC(AgentRunSteps);
KELVO_RECORD_CODEC(AgentRunAnswer);
KELVO_RECORD_CODEC(AgentRunStatus);
KELVO_RECORD_CODEC(AgentGroupEvaluation);
KELVO_RECORD_CODEC(AgentGroupLimits);
KELVO_RECORD_CODEC(AgentGroupSpec);
KELVO_RECORD_CODEC(AgentGroupEvaluationStatus);
KELVO_RECORD_CODEC(AgentGroupCounts);
KELVO_RECORD_CODEC(AgentGroupBlocked);
KELVO_RECORD_CODEC(AgentGroupStatus);
KELVO_RECORD_CODEC(ModelModalities);
KELVO_RECORD_CODEC(ModelCapabilities);
KELVO_RECORD_CODEC(ModelPricing);
KELVO_RECORD_CODEC(ModelSpec);
KELVO_RECORD_CODEC(ModelStatus);
KELVO_RECORD_CODEC(InferenceEndpointLimits);
KELVO_RECORD_CODEC(InferenceEndpointSpec);
KELVO_RECORD_CODEC(InferenceEndpointUsage);
KELVO_RECORD_CODEC(InferenceEndpointStatus);
// From here on come the kinds, each followed by its list; the same types are the template
// arguments of the add calls below, so a new kind belongs in both places.
KELVO_RECORD_CODEC(Agent);
KELVO_RECORD_CODEC(AgentList);
KELVO_RECORD_CODEC(AgentRun);
KELVO_RECORD_CODEC(AgentRunList);
KELVO_RECORD_CODEC(AgentGroup);
KELVO_RECORD_CODEC(AgentGroupList);
KELVO_RECORD_CODEC(Model);
KELVO_RECORD_CODEC(ModelList);
KELVO_RECORD_CODEC(InferenceEndpoint);
KELVO_RECORD_CODEC(InferenceEndpointList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addAgentKinds(kube::Scheme& s) {
  // Agent and AgentRun share this one call, so a single Status answers for both.
  return s.add<Agent, AgentList, AgentRun, AgentRunList>(kGroupVersion());
}

Status addAgentGroupKinds(kube::Scheme& s) {
  return s.add<AgentGroup, AgentGroupList>(kGroupVersion());
}

Status addInferenceEndpointKinds(kube::Scheme& s) {
  return s.add<InferenceEndpoint, InferenceEndpointList>(kGroupVersion());
}

Status addModelKinds(kube::Scheme& s) {
  return s.add<Model, ModelList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
