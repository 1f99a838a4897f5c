// The codecs of the Function, FunctionCall, Pipeline, Sweep and App records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/function.h"
#include "api/kelvo/v1/function_call.h"
#include "api/kelvo/v1/pipeline.h"
#include "api/kelvo/v1/sweep.h"
#include "api/kelvo/v1/app.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for functions, their calls, pipelines, sweeps and apps, then registers
// those five kinds with a scheme passed in by reference. Parts, specs and statuses precede the
// kinds and lists. Each add function covers one kind and its list under kGroupVersion() and
// returns the scheme's Status as it is, so one kind can fail without the others being tried or
// undone here.
KELVO_RECORD_CODEC(FunctionClass);
KELVO_RECORD_CODEC(FunctionCode);
KELVO_RECORD_CODEC(FunctionRetries);
KELVO_RECORD_CODEC(FunctionScaling);
KELVO_RECORD_CODEC(FunctionCluster);
KELVO_RECORD_CODEC(FunctionSpec);
KELVO_RECORD_CODEC(FunctionWorkers);
KELVO_RECORD_CODEC(FunctionQueue);
KELVO_RECORD_CODEC(FunctionStatus);
KELVO_RECORD_CODEC(Payload);
KELVO_RECORD_CODEC(FunctionCallSpec);
KELVO_RECORD_CODEC(FunctionCallWorker);
KELVO_RECORD_CODEC(RemoteError);
KELVO_RECORD_CODEC(FunctionCallStatus);
KELVO_RECORD_CODEC(PipelineStageInput);
KELVO_RECORD_CODEC(PipelineStage);
KELVO_RECORD_CODEC(PipelineSpec);
KELVO_RECORD_CODEC(PipelineStageStatus);
KELVO_RECORD_CODEC(PipelineStatus);
KELVO_RECORD_CODEC(SweepTemplate);
KELVO_RECORD_CODEC(SweepMatrix);
KELVO_RECORD_CODEC(SweepSpec);
KELVO_RECORD_CODEC(SweepCell);
KELVO_RECORD_CODEC(SweepBest);
KELVO_RECORD_CODEC(SweepStatus);
KELVO_RECORD_CODEC(AppSource);
KELVO_RECORD_CODEC(AppSpec);
KELVO_RECORD_CODEC(AppMembers);
KELVO_RECORD_CODEC(AppStatus);
// The kinds start here, each paired with its list. Renaming or removing one also means changing
// the matching add call below, which names the same two types.
KELVO_RECORD_CODEC(Function);
KELVO_RECORD_CODEC(FunctionList);
KELVO_RECORD_CODEC(FunctionCall);
KELVO_RECORD_CODEC(FunctionCallList);
KELVO_RECORD_CODEC(Pipeline);
KELVO_RECORD_CODEC(PipelineList);
KELVO_RECORD_CODEC(Sweep);
KELVO_RECORD_CODEC(SweepList);
KELVO_RECORD_CODEC(App);
KELVO_RECORD_CODEC(AppList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addAppKinds(kube::Scheme& s) {
  return s.add<App, AppList>(kGroupVersion());
}

Status addFunctionKinds(kube::Scheme& s) {
  return s.add<Function, FunctionList>(kGroupVersion());
}

// Calls are registered apart from Function, unlike AgentRun, which goes in together with Agent in
// codecs_agents.cpp.
Status addFunctionCallKinds(kube::Scheme& s) {
  return s.add<FunctionCall, FunctionCallList>(kGroupVersion());
}

Status addPipelineKinds(kube::Scheme& s) {
  return s.add<Pipeline, PipelineList>(kGroupVersion());
}

Status addSweepKinds(kube::Scheme& s) {
  return s.add<Sweep, SweepList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
