// The Job kind of kelvo.dev/v1: a batch job that runs to completion, and its
// records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/container.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Only Repo is marked Always; an empty Ref or Path means that none was given.
struct GitSource {
  std::string Repo;
  std::string Ref;
  std::string Path;
  friend bool operator==(const GitSource&, const GitSource&) = default;
};
KELVO_RECORD(GitSource,
  KELVO_FIELD(Repo, "repo", Always),
  KELVO_FIELD(Ref, "ref", Empty),
  KELVO_FIELD(Path, "path", Empty));

// Absence takes two forms here: Git is unset, while Blob is the empty string. Code choosing
// between them must test each in its own way.
struct Source {
  std::optional<GitSource> Git;
  std::string Blob;
  friend bool operator==(const Source&, const Source&) = default;
};
KELVO_RECORD(Source,
  KELVO_FIELD(Git, "git", Empty),
  KELVO_FIELD(Blob, "blob", Empty));

struct VolumeInput {
  std::string Name;
  // Unset means no particular revision was named, which is not the same as revision 0.
  std::optional<std::int64_t> Revision;
  friend bool operator==(const VolumeInput&, const VolumeInput&) = default;
};
KELVO_RECORD(VolumeInput,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Revision, "revision", Empty));

struct OutputInput {
  std::string Job;
  std::string Name;
  // An optional because 0 is a usable index: a reference to index 0 must not look like one with no
  // index.
  std::optional<std::int32_t> Index;
  friend bool operator==(const OutputInput&, const OutputInput&) = default;
};
KELVO_RECORD(OutputInput,
  KELVO_FIELD(Job, "job", Always),
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Index, "index", Empty));

// Both keys are marked Always, as a stage reference needs the stage as well as the output.
struct StageInput {
  std::string Stage;
  std::string Output;
  friend bool operator==(const StageInput&, const StageInput&) = default;
};
KELVO_RECORD(StageInput,
  KELVO_FIELD(Stage, "stage", Always),
  KELVO_FIELD(Output, "output", Always));

// The connection is marked Always beside the URI, while the checksum may be left out.
struct BucketInput {
  std::string URI;
  std::string Connection;
  std::string SHA256;
  friend bool operator==(const BucketInput&, const BucketInput&) = default;
};
KELVO_RECORD(BucketInput,
  KELVO_FIELD(URI, "uri", Always),
  KELVO_FIELD(Connection, "connection", Always),
  KELVO_FIELD(SHA256, "sha256", Empty));

// SHA256 is marked Always here, unlike in BucketInput, so its key is present even if the text is
// empty.
struct URLInput {
  std::string URL;
  std::string SHA256;
  friend bool operator==(const URLInput&, const URLInput&) = default;
};
KELVO_RECORD(URLInput,
  KELVO_FIELD(URL, "url", Always),
  KELVO_FIELD(SHA256, "sha256", Always));

// An empty Path is the only sign that no path was given.
struct WorkspaceInput {
  std::string Name;
  std::string Path;
  friend bool operator==(const WorkspaceInput&, const WorkspaceInput&) = default;
};
KELVO_RECORD(WorkspaceInput,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Path, "path", Empty));

// One optional for each place an input can come from. The struct itself allows none or several to
// be set, so code that reads an input has to test them one by one. A new origin needs a member
// here and an entry in the list below.
struct JobInput {
  std::string Name;
  std::optional<VolumeInput> Volume;
  std::optional<OutputInput> Output;
  std::optional<StageInput> FromStage;
  std::optional<BucketInput> Bucket;
  std::optional<URLInput> URL;
  std::optional<WorkspaceInput> FromWorkspace;
  friend bool operator==(const JobInput&, const JobInput&) = default;
};
KELVO_RECORD(JobInput,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Volume, "volume", Empty),
  KELVO_FIELD(Output, "output", Empty),
  KELVO_FIELD(FromStage, "fromStage", Empty),
  KELVO_FIELD(Bucket, "bucket", Empty),
  KELVO_FIELD(URL, "url", Empty),
  KELVO_FIELD(FromWorkspace, "fromWorkspace", Empty));

// An empty Mode means that none was stated; the other two keys are marked Always.
struct OutputSink {
  std::string Connection;
  std::string Table;
  std::string Mode;
  friend bool operator==(const OutputSink&, const OutputSink&) = default;
};
KELVO_RECORD(OutputSink,
  KELVO_FIELD(Connection, "connection", Always),
  KELVO_FIELD(Table, "table", Always),
  KELVO_FIELD(Mode, "mode", Empty));

struct JobOutput {
  std::string Name;
  std::string Path;
  // Text, not a list of numbers, so it has to be parsed before it can be matched against a rank.
  std::string FromRanks;
  // Unset for an output that is not also written to a table.
  std::optional<OutputSink> Sink;
  friend bool operator==(const JobOutput&, const JobOutput&) = default;
};
KELVO_RECORD(JobOutput,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Path, "path", Always),
  KELVO_FIELD(FromRanks, "fromRanks", Empty),
  KELVO_FIELD(Sink, "sink", Empty));

// What a job asks for. The numbers are optionals so that an open choice is not read as 0; the
// status counterpart, Topology, has plain numbers instead.
struct Distributed {
  std::optional<std::int32_t> Nodes;
  std::optional<std::int32_t> TotalGPUs;
  std::optional<std::int32_t> GPUsPerNode;
  std::string Launcher;
  std::string Network;
  std::string Transport;
  std::optional<kube::GoDuration> StartupTimeout;
  std::optional<std::int32_t> MaxAssemblyRetries;
  friend bool operator==(const Distributed&, const Distributed&) = default;
};
KELVO_RECORD(Distributed,
  KELVO_FIELD(Nodes, "nodes", Empty),
  KELVO_FIELD(TotalGPUs, "totalGPUs", Empty),
  KELVO_FIELD(GPUsPerNode, "gpusPerNode", Empty),
  KELVO_FIELD(Launcher, "launcher", Empty),
  KELVO_FIELD(Network, "network", Empty),
  KELVO_FIELD(Transport, "transport", Empty),
  KELVO_FIELD(StartupTimeout, "startupTimeout", Empty),
  KELVO_FIELD(MaxAssemblyRetries, "maxAssemblyRetries", Empty));

// Apart from the inlined container fields, only Recovery is marked Always; the rest may be absent.
struct JobSpec {
  v1::ContainerSpec ContainerSpec;  // its keys stand in the spec itself
  // Needs v1:: because the member bears the type's name; the same goes for ContainerSpec,
  // Distributed and Recovery.
  std::optional<v1::Source> Source;
  std::vector<JobInput> Inputs;
  std::vector<JobOutput> Outputs;
  std::optional<v1::Distributed> Distributed;
  // By value, so there is always a Recovery to read and no test for presence is needed.
  v1::Recovery Recovery;
  std::optional<std::int32_t> Completions;
  std::optional<std::int32_t> Parallelism;
  // Keep 0 and unset apart: a Kubernetes Job, for one, reads 0 as no retries and unset as its
  // default limit.
  std::optional<std::int32_t> BackoffLimit;
  std::optional<kube::GoDuration> Timeout;
  // A bare number of seconds, while Timeout is a duration type; the two are separate members and
  // neither is derived from the other here.
  std::optional<std::int64_t> ActiveDeadlineSeconds;
  // A point in time, unlike the durations around it, so it does not move with the job's start.
  std::optional<kube::Time> CompleteByTime;
  std::optional<kube::GoDuration> ExpectedDuration;
  // Text, so it must be parsed before being compared with a cost: as strings, "9" sorts after
  // "10".
  std::string MaxCostUSD;
  std::optional<kube::GoDuration> ScaledownWindow;
  // Unset and 0 differ: in a Kubernetes Job, 0 allows deletion as soon as it finishes, and unset
  // leaves the finished job in place.
  std::optional<std::int32_t> TTLSecondsAfterFinished;
  std::string State;
  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};
// ContainerSpec has no key of its own, so its keys share one level with those below. A key added
// on either side must not match one on the other.
KELVO_RECORD(JobSpec,
  KELVO_FIELD(ContainerSpec, "", Inline),
  KELVO_FIELD(Source, "source", Empty),
  KELVO_FIELD(Inputs, "inputs", Empty),
  KELVO_FIELD(Outputs, "outputs", Empty),
  KELVO_FIELD(Distributed, "distributed", Empty),
  KELVO_FIELD(Recovery, "recovery", Always),
  KELVO_FIELD(Completions, "completions", Empty),
  KELVO_FIELD(Parallelism, "parallelism", Empty),
  KELVO_FIELD(BackoffLimit, "backoffLimit", Empty),
  KELVO_FIELD(Timeout, "timeout", Empty),
  KELVO_FIELD(ActiveDeadlineSeconds, "activeDeadlineSeconds", Empty),
  KELVO_FIELD(CompleteByTime, "completeByTime", Empty),
  KELVO_FIELD(ExpectedDuration, "expectedDuration", Empty),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(ScaledownWindow, "scaledownWindow", Empty),
  KELVO_FIELD(TTLSecondsAfterFinished, "ttlSecondsAfterFinished", Empty),
  KELVO_FIELD(State, "state", Empty));

// JobStatus holds this as an optional, so "no counts yet" differs from counts that are all 0.
struct AttemptCounts {
  std::int32_t Current = 0;
  std::int32_t Total = 0;
  std::int32_t Max = 0;
  friend bool operator==(const AttemptCounts&, const AttemptCounts&) = default;
};
KELVO_RECORD(AttemptCounts,
  KELVO_FIELD(Current, "current", Empty),
  KELVO_FIELD(Total, "total", Empty),
  KELVO_FIELD(Max, "max", Empty));

struct JobPlacement {
  std::string Offering;
  std::string RegionClass;
  // A plain flag: false covers both "not interruptible" and "not stated". WarmReuse behaves alike.
  bool Interruptible = false;
  // Text, so the rate keeps the digits it was written with.
  std::string RateUSDPerHour;
  bool WarmReuse = false;
  friend bool operator==(const JobPlacement&, const JobPlacement&) = default;
};
KELVO_RECORD(JobPlacement,
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(RegionClass, "regionClass", Empty),
  KELVO_FIELD(Interruptible, "interruptible", Empty),
  KELVO_FIELD(RateUSDPerHour, "rateUSDPerHour", Empty),
  KELVO_FIELD(WarmReuse, "warmReuse", Empty));

// The numbers are stored side by side and not computed from one another, so whoever fills this has
// to keep TotalGPUs in step with Nodes and GPUsPerNode.
struct Topology {
  std::int32_t Nodes = 0;
  std::int32_t GPUsPerNode = 0;
  std::int32_t TotalGPUs = 0;
  std::string Accelerator;
  std::string Network;
  std::string ResolvedFrom;
  friend bool operator==(const Topology&, const Topology&) = default;
};
// The three numbers are marked Always, so they appear even when 0, while an empty text may be
// dropped.
KELVO_RECORD(Topology,
  KELVO_FIELD(Nodes, "nodes", Always),
  KELVO_FIELD(GPUsPerNode, "gpusPerNode", Always),
  KELVO_FIELD(TotalGPUs, "totalGPUs", Always),
  KELVO_FIELD(Accelerator, "accelerator", Empty),
  KELVO_FIELD(Network, "network", Empty),
  KELVO_FIELD(ResolvedFrom, "resolvedFrom", Empty));

// The record names its own rank, so a reader should go by Rank and not by the position in
// GangStatus::Members.
struct GangMember {
  std::int32_t Rank = 0;
  std::string Attempt;
  std::string Phase;
  std::string Offering;
  std::string RegionClass;
  std::string Path;
  friend bool operator==(const GangMember&, const GangMember&) = default;
};
// Marking Rank Always keeps the key for rank 0, which would otherwise look like a member without a
// rank.
KELVO_RECORD(GangMember,
  KELVO_FIELD(Rank, "rank", Always),
  KELVO_FIELD(Attempt, "attempt", Empty),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(RegionClass, "regionClass", Empty),
  KELVO_FIELD(Path, "path", Empty));

// Measurements are kept as text and compared as such: "9.4" and "9.40" make two probes unequal.
struct GangProbe {
  std::string BusGbps;
  std::string RTTMs;
  std::string Path;
  std::optional<kube::Time> MeasuredTime;
  friend bool operator==(const GangProbe&, const GangProbe&) = default;
};
KELVO_RECORD(GangProbe,
  KELVO_FIELD(BusGbps, "busGbps", Empty),
  KELVO_FIELD(RTTMs, "rttMs", Empty),
  KELVO_FIELD(Path, "path", Empty),
  KELVO_FIELD(MeasuredTime, "measuredTime", Empty));

// Size, Ready and Started are stored numbers, not counted from Members, so a change to the members
// has to be matched here by the writer.
struct GangStatus {
  std::string Phase;
  std::int64_t Epoch = 0;
  std::int32_t Size = 0;
  std::int32_t Ready = 0;
  std::int32_t Started = 0;
  std::string Transport;
  std::string Rendezvous;
  std::int32_t Restarts = 0;
  // Comparison goes by position: the same members in another order make the status unequal, so a
  // stable order avoids differences that mean nothing.
  std::vector<GangMember> Members;
  // Unset until there is a measurement.
  std::optional<GangProbe> Probe;
  friend bool operator==(const GangStatus&, const GangStatus&) = default;
};
KELVO_RECORD(GangStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Epoch, "epoch", Empty),
  KELVO_FIELD(Size, "size", Empty),
  KELVO_FIELD(Ready, "ready", Empty),
  KELVO_FIELD(Started, "started", Empty),
  KELVO_FIELD(Transport, "transport", Empty),
  KELVO_FIELD(Rendezvous, "rendezvous", Empty),
  KELVO_FIELD(Restarts, "restarts", Empty),
  KELVO_FIELD(Members, "members", Empty),
  KELVO_FIELD(Probe, "probe", Empty));

// Both are plain strings, with "" for a value that does not apply.
struct SourceStatus {
  std::string Commit;
  std::string Blob;
  friend bool operator==(const SourceStatus&, const SourceStatus&) = default;
};
KELVO_RECORD(SourceStatus,
  KELVO_FIELD(Commit, "commit", Empty),
  KELVO_FIELD(Blob, "blob", Empty));

struct InputStatus {
  std::string Name;
  std::string VolumeName;
  // In Kubernetes a name can be reused after deletion but a UID cannot, so the UID beside the name
  // tells a recreated volume from the first one.
  std::string VolumeUID;
  // Unset where no revision applies, keeping revision 0 usable.
  std::optional<std::int64_t> VolumeRevision;
  std::string SHA256;
  friend bool operator==(const InputStatus&, const InputStatus&) = default;
};
KELVO_RECORD(InputStatus,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(VolumeName, "volumeName", Empty),
  KELVO_FIELD(VolumeUID, "volumeUID", Empty),
  KELVO_FIELD(VolumeRevision, "volumeRevision", Empty),
  KELVO_FIELD(SHA256, "sha256", Empty));

// Only Seq is marked Always, so checkpoint 0 is still written with its number.
struct CheckpointStatus {
  std::int64_t Seq = 0;
  std::optional<kube::Time> Time;
  std::int64_t Size = 0;
  // Text rather than the duration type used in JobSpec, so "60s" and "1m" compare unequal.
  std::string Interval;
  // An optional, since a plain 0 could not tell "restored from checkpoint 0" from "not restored".
  std::optional<std::int64_t> RestoredFromSeq;
  friend bool operator==(const CheckpointStatus&, const CheckpointStatus&) = default;
};
KELVO_RECORD(CheckpointStatus,
  KELVO_FIELD(Seq, "seq", Always),
  KELVO_FIELD(Time, "time", Empty),
  KELVO_FIELD(Size, "size", Empty),
  KELVO_FIELD(Interval, "interval", Empty),
  KELVO_FIELD(RestoredFromSeq, "restoredFromSeq", Empty));

// Both keys are marked Always: a job that stores nothing reports explicit zeros.
struct StorageStatus {
  std::int64_t Bytes = 0;
  std::int64_t BilledBytes = 0;
  friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};
KELVO_RECORD(StorageStatus,
  KELVO_FIELD(Bytes, "bytes", Always),
  KELVO_FIELD(BilledBytes, "billedBytes", Always));

struct ProgressUnits {
  std::int64_t Completed = 0;
  // 0 also stands for an unknown total, so test it before dividing: 30 of 120 is 25 percent, but
  // 30 of 0 has no percentage.
  std::int64_t Total = 0;
  friend bool operator==(const ProgressUnits&, const ProgressUnits&) = default;
};
KELVO_RECORD(ProgressUnits,
  KELVO_FIELD(Completed, "completed", Always),
  KELVO_FIELD(Total, "total", Empty));

// Each part can be missing by itself: no units, no metrics or an empty stage.
struct Progress {
  std::optional<ProgressUnits> Units;
  // Values are text and there is one per name, so a newer value for the same name replaces the
  // older and no history builds up.
  std::map<std::string, std::string> Metrics;
  std::string Stage;
  friend bool operator==(const Progress&, const Progress&) = default;
};
KELVO_RECORD(Progress,
  KELVO_FIELD(Units, "units", Empty),
  KELVO_FIELD(Metrics, "metrics", Empty),
  KELVO_FIELD(Stage, "stage", Empty));

// Completed is marked Always, the figures drawn from it Empty, as there may be none before the
// first unit is done.
struct UnitMetrics {
  std::int64_t Completed = 0;
  // Whole milliseconds, with 0 also standing for no figure.
  std::int64_t P50Ms = 0;
  std::int64_t P95Ms = 0;
  std::string CostPerUnitUSD;
  friend bool operator==(const UnitMetrics&, const UnitMetrics&) = default;
};
KELVO_RECORD(UnitMetrics,
  KELVO_FIELD(Completed, "completed", Always),
  KELVO_FIELD(P50Ms, "p50Ms", Empty),
  KELVO_FIELD(P95Ms, "p95Ms", Empty),
  KELVO_FIELD(CostPerUnitUSD, "costPerUnitUSD", Empty));

struct SinkStatus {
  std::string Phase;
  // 0 does not tell an empty write from one not yet counted; Phase has to be read with it.
  std::int64_t Rows = 0;
  std::string Message;
  friend bool operator==(const SinkStatus&, const SinkStatus&) = default;
};
KELVO_RECORD(SinkStatus,
  KELVO_FIELD(Phase, "phase", Always),
  KELVO_FIELD(Rows, "rows", Empty),
  KELVO_FIELD(Message, "message", Empty));

// Name, Path, SHA256 and Size are marked Always, so an empty output still shows its size of 0.
struct OutputStatus {
  std::string Revision;
  std::string Name;
  // Index and Rank are independent optionals; both start at unset so that 0 can name a real index
  // or rank.
  std::optional<std::int32_t> Index;
  std::optional<std::int32_t> Rank;
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
  // The status-side partner of JobOutput::Sink, unset when there is nothing to report.
  std::optional<SinkStatus> Sink;
  friend bool operator==(const OutputStatus&, const OutputStatus&) = default;
};
KELVO_RECORD(OutputStatus,
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Index, "index", Empty),
  KELVO_FIELD(Rank, "rank", Empty),
  KELVO_FIELD(Path, "path", Always),
  KELVO_FIELD(SHA256, "sha256", Always),
  KELVO_FIELD(Size, "size", Always),
  KELVO_FIELD(Sink, "sink", Empty));

// Kind is free text here, so a reader should be ready for values it does not know.
struct Link {
  std::string Kind;
  std::string URL;
  friend bool operator==(const Link&, const Link&) = default;
};
KELVO_RECORD(Link,
  KELVO_FIELD(Kind, "kind", Always),
  KELVO_FIELD(URL, "url", Always));

// Observed state, kept apart from the wishes in JobSpec. Nearly all larger parts are optionals, so
// each can be filled in at its own time, and a reader must test one before using it.
struct JobStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  // With the object at generation 5 and 4 here, the status still describes the spec before the
  // last change.
  std::int64_t ObservedGeneration = 0;
  std::string Reason;  // OOMKilled, BackoffLimitExceeded, DeadlineExceeded, ...
  std::string Message;
  std::string Fix;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  std::optional<kube::Time> TimeoutTime;
  std::optional<kube::Time> TimeoutStartTime;
  // A length of time, while its neighbours are points in time; it must be added to one of them to
  // give a moment.
  std::optional<kube::GoDuration> SuspendedDuration;
  std::optional<kube::Time> StopByTime;
  std::int32_t SuspendFailures = 0;
  // Plain counters that start at 0; they are stored separately, so the writer moves a finished run
  // from Active to Succeeded or Failed in one update.
  std::int32_t Active = 0;
  std::int32_t Succeeded = 0;
  std::int32_t Failed = 0;
  // A single text, not a list. Kubernetes writes its Job field of this name as "1,3-5,7", where
  // 3-5 covers 3, 4 and 5.
  std::string CompletedIndexes;
  std::optional<AttemptCounts> Attempts;
  std::optional<JobPlacement> Placement;
  // The v1:: is required here and on Progress, UnitMetrics, Cost and Estimate, whose members also
  // bear their types' names.
  std::optional<v1::Topology> Topology;
  std::optional<GangStatus> Gang;
  std::optional<ImageStatus> Image;
  std::optional<SourceStatus> Source;
  std::vector<InputStatus> Inputs;
  // Numbers here and IDs in the next map: the maps are separate, so a key found in one may be
  // absent from the other.
  std::map<std::string, std::int32_t> SecretVersions;
  std::map<std::string, std::string> SecretVersionIDs;
  std::optional<CheckpointStatus> Checkpoint;
  std::optional<kube::Time> InputsReadyTime;
  std::optional<StorageStatus> Storage;
  std::optional<v1::Progress> Progress;
  std::optional<v1::UnitMetrics> UnitMetrics;
  std::vector<OutputStatus> Outputs;
  std::vector<Link> Links;
  std::optional<v1::Cost> Cost;
  std::optional<v1::Estimate> Estimate;
  // One text value per key: recording the same key again overwrites the earlier value instead of
  // adding a second entry.
  std::map<std::string, std::string> HandledRequests;
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};
// Each key is marked Empty, so a job without any status yet needs none of them. A new member of
// JobStatus needs its entry here too.
KELVO_RECORD(JobStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Fix, "fix", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(TimeoutTime, "timeoutTime", Empty),
  KELVO_FIELD(TimeoutStartTime, "timeoutStartTime", Empty),
  KELVO_FIELD(SuspendedDuration, "suspendedDuration", Empty),
  KELVO_FIELD(StopByTime, "stopByTime", Empty),
  KELVO_FIELD(SuspendFailures, "suspendFailures", Empty),
  KELVO_FIELD(Active, "active", Empty),
  KELVO_FIELD(Succeeded, "succeeded", Empty),
  KELVO_FIELD(Failed, "failed", Empty),
  KELVO_FIELD(CompletedIndexes, "completedIndexes", Empty),
  KELVO_FIELD(Attempts, "attempts", Empty),
  KELVO_FIELD(Placement, "placement", Empty),
  KELVO_FIELD(Topology, "topology", Empty),
  KELVO_FIELD(Gang, "gang", Empty),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(Source, "source", Empty),
  KELVO_FIELD(Inputs, "inputs", Empty),
  KELVO_FIELD(SecretVersions, "secretVersions", Empty),
  KELVO_FIELD(SecretVersionIDs, "secretVersionIDs", Empty),
  KELVO_FIELD(Checkpoint, "checkpoint", Empty),
  KELVO_FIELD(InputsReadyTime, "inputsReadyTime", Empty),
  KELVO_FIELD(Storage, "storage", Empty),
  KELVO_FIELD(Progress, "progress", Empty),
  KELVO_FIELD(UnitMetrics, "unitMetrics", Empty),
  KELVO_FIELD(Outputs, "outputs", Empty),
  KELVO_FIELD(Links, "links", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimate, "estimate", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty));

// Binds JobSpec and JobStatus to one kind.
struct Job : Object<JobSpec, JobStatus> {
  static constexpr const char* kKind = "Job";
};
KELVO_KIND(Job);
// Registered in the same call as Job.
struct JobList : List<Job> {
  static constexpr const char* kKind = "JobList";
};
KELVO_KIND(JobList);

// Registers Job, JobList under kelvo.dev/v1.
Status addJobKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
