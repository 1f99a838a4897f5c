// The codecs of the Sandbox and Attempt records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/sandbox.h"
#include "api/kelvo/v1/attempt.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(SandboxLifecycleSpec);
KELVO_RECORD_CODEC(SandboxContinuity);
KELVO_RECORD_CODEC(SandboxSpec);
KELVO_RECORD_CODEC(SandboxAttempt);
KELVO_RECORD_CODEC(SandboxSnapshot);
KELVO_RECORD_CODEC(SandboxStatus);
KELVO_RECORD_CODEC(AttemptCursor);
KELVO_RECORD_CODEC(AttemptRestore);
KELVO_RECORD_CODEC(AttemptGang);
KELVO_RECORD_CODEC(AttemptSpec);
KELVO_RECORD_CODEC(AttemptProgress);
KELVO_RECORD_CODEC(PlacementRejection);
KELVO_RECORD_CODEC(PlacementExplain);
KELVO_RECORD_CODEC(AttemptPlacement);
KELVO_RECORD_CODEC(AttemptTimings);
KELVO_RECORD_CODEC(AttemptPredicted);
KELVO_RECORD_CODEC(AttemptActual);
KELVO_RECORD_CODEC(AttemptCheckpoints);
KELVO_RECORD_CODEC(AttemptInterruption);
KELVO_RECORD_CODEC(AttemptStatus);
KELVO_RECORD_CODEC(Sandbox);
KELVO_RECORD_CODEC(SandboxList);
KELVO_RECORD_CODEC(Attempt);
KELVO_RECORD_CODEC(AttemptList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addAttemptKinds(kube::Scheme& s) {
  return s.add<Attempt, AttemptList>(kGroupVersion());
}

Status addSandboxKinds(kube::Scheme& s) {
  return s.add<Sandbox, SandboxList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
