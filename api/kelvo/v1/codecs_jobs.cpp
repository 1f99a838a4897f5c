// The codecs of the Job records and of the container records Jobs and
// Functions share.
#include "internal/records/codec.h"

#include "api/kelvo/v1/container.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(VolumeMount);
KELVO_RECORD_CODEC(Sidecar);
KELVO_RECORD_CODEC(InitCommand);
KELVO_RECORD_CODEC(ContainerSpec);
KELVO_RECORD_CODEC(CheckpointPolicy);
KELVO_RECORD_CODEC(Recovery);
KELVO_RECORD_CODEC(GitSource);
KELVO_RECORD_CODEC(Source);
KELVO_RECORD_CODEC(VolumeInput);
KELVO_RECORD_CODEC(OutputInput);
KELVO_RECORD_CODEC(StageInput);
KELVO_RECORD_CODEC(BucketInput);
KELVO_RECORD_CODEC(URLInput);
KELVO_RECORD_CODEC(WorkspaceInput);
KELVO_RECORD_CODEC(JobInput);
KELVO_RECORD_CODEC(OutputSink);
KELVO_RECORD_CODEC(JobOutput);
KELVO_RECORD_CODEC(Distributed);
KELVO_RECORD_CODEC(JobSpec);
KELVO_RECORD_CODEC(AttemptCounts);
KELVO_RECORD_CODEC(JobPlacement);
KELVO_RECORD_CODEC(Topology);
KELVO_RECORD_CODEC(GangMember);
KELVO_RECORD_CODEC(GangProbe);
KELVO_RECORD_CODEC(GangStatus);
KELVO_RECORD_CODEC(SourceStatus);
KELVO_RECORD_CODEC(InputStatus);
KELVO_RECORD_CODEC(CheckpointStatus);
KELVO_RECORD_CODEC(StorageStatus);
KELVO_RECORD_CODEC(ProgressUnits);
KELVO_RECORD_CODEC(Progress);
KELVO_RECORD_CODEC(UnitMetrics);
KELVO_RECORD_CODEC(SinkStatus);
KELVO_RECORD_CODEC(OutputStatus);
KELVO_RECORD_CODEC(Link);
KELVO_RECORD_CODEC(JobStatus);
KELVO_RECORD_CODEC(Job);
KELVO_RECORD_CODEC(JobList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addJobKinds(kube::Scheme& s) {
  return s.add<Job, JobList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
