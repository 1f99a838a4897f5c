// The codecs of the kinds and list kinds: one line each, in registration
// order of their files.
#include "internal/records/codec.h"

#include "api/kelvo/v1/agent.h"
#include "api/kelvo/v1/agent_group.h"
#include "api/kelvo/v1/app.h"
#include "api/kelvo/v1/attempt.h"
#include "api/kelvo/v1/budget.h"
#include "api/kelvo/v1/credit_grant.h"
#include "api/kelvo/v1/environment.h"
#include "api/kelvo/v1/function.h"
#include "api/kelvo/v1/function_call.h"
#include "api/kelvo/v1/image.h"
#include "api/kelvo/v1/inference_endpoint.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/marketplace_contract.h"
#include "api/kelvo/v1/marketplace_entry.h"
#include "api/kelvo/v1/model.h"
#include "api/kelvo/v1/pipeline.h"
#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/sandbox.h"
#include "api/kelvo/v1/secret.h"
#include "api/kelvo/v1/service_account.h"
#include "api/kelvo/v1/sweep.h"
#include "api/kelvo/v1/top_up.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/webhook_endpoint.h"
#include "api/kelvo/v1/workspace.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(Agent);
KELVO_RECORD_CODEC(AgentList);
KELVO_RECORD_CODEC(AgentRun);
KELVO_RECORD_CODEC(AgentRunList);
KELVO_RECORD_CODEC(AgentGroup);
KELVO_RECORD_CODEC(AgentGroupList);
KELVO_RECORD_CODEC(App);
KELVO_RECORD_CODEC(AppList);
KELVO_RECORD_CODEC(Attempt);
KELVO_RECORD_CODEC(AttemptList);
KELVO_RECORD_CODEC(Budget);
KELVO_RECORD_CODEC(BudgetList);
KELVO_RECORD_CODEC(CreditGrant);
KELVO_RECORD_CODEC(CreditGrantList);
KELVO_RECORD_CODEC(Environment);
KELVO_RECORD_CODEC(EnvironmentList);
KELVO_RECORD_CODEC(Function);
KELVO_RECORD_CODEC(FunctionList);
KELVO_RECORD_CODEC(FunctionCall);
KELVO_RECORD_CODEC(FunctionCallList);
KELVO_RECORD_CODEC(Image);
KELVO_RECORD_CODEC(ImageList);
KELVO_RECORD_CODEC(InferenceEndpoint);
KELVO_RECORD_CODEC(InferenceEndpointList);
KELVO_RECORD_CODEC(Job);
KELVO_RECORD_CODEC(JobList);
KELVO_RECORD_CODEC(MarketplaceContract);
KELVO_RECORD_CODEC(MarketplaceContractList);
KELVO_RECORD_CODEC(MarketplaceEntry);
KELVO_RECORD_CODEC(MarketplaceEntryList);
KELVO_RECORD_CODEC(Model);
KELVO_RECORD_CODEC(ModelList);
KELVO_RECORD_CODEC(Pipeline);
KELVO_RECORD_CODEC(PipelineList);
KELVO_RECORD_CODEC(ReservedHost);
KELVO_RECORD_CODEC(ReservedHostList);
KELVO_RECORD_CODEC(Sandbox);
KELVO_RECORD_CODEC(SandboxList);
KELVO_RECORD_CODEC(Secret);
KELVO_RECORD_CODEC(SecretList);
KELVO_RECORD_CODEC(ServiceAccount);
KELVO_RECORD_CODEC(ServiceAccountList);
KELVO_RECORD_CODEC(Sweep);
KELVO_RECORD_CODEC(SweepList);
KELVO_RECORD_CODEC(TopUp);
KELVO_RECORD_CODEC(TopUpList);
KELVO_RECORD_CODEC(Volume);
KELVO_RECORD_CODEC(VolumeList);
KELVO_RECORD_CODEC(WebhookEndpoint);
KELVO_RECORD_CODEC(WebhookEndpointList);
KELVO_RECORD_CODEC(Workspace);
KELVO_RECORD_CODEC(WorkspaceList);

}  // namespace kelvo::api::v1
