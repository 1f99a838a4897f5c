// Records that several kinds share: resources, placement, environment
// variables, network, image, cost and estimate. Their codecs are built once,
// in codecs_shared.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/gpu.h"
#include "internal/kube/meta.h"
#include "internal/kube/quantity.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Declares plain value records that describe what a workload asks for, where it may run and what
// it costs, and pairs each struct with a KELVO_RECORD list that ties its members to their JSON
// keys. Smaller records come before those that hold them by value, up to Estimate, which gathers
// cost bands, startup times, a placement preview and reasons for blocking. Equality is defaulted
// throughout, so it compares member by member: an absent optional differs from one holding zero,
// and lists must match in order.
struct Resources {
  std::optional<GPURequest> GPU;
  std::optional<kube::Quantity> CPU;
  std::optional<kube::Quantity> Memory;
  std::optional<kube::Quantity> Disk;
  std::optional<std::int32_t> Nodes;
  friend bool operator==(const Resources&, const Resources&) = default;
};
// The struct and this list are kept in step by hand: a member added above takes part in == at
// once, but has its key only when it is listed here too.
KELVO_RECORD(Resources,
  KELVO_FIELD(GPU, "gpu", Empty),
  KELVO_FIELD(CPU, "cpu", Empty),
  KELVO_FIELD(Memory, "memory", Empty),
  KELVO_FIELD(Disk, "disk", Empty),
  KELVO_FIELD(Nodes, "nodes", Empty));

struct SecretKeySelector {
  std::string Name;
  std::string Key;
  friend bool operator==(const SecretKeySelector&, const SecretKeySelector&) = default;
};
// Both parts are marked Always, in contrast to the Empty marking that most fields in this header
// carry.
KELVO_RECORD(SecretKeySelector,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Key, "key", Always));

// A wrapper around one optional selector, so a source that is present but names no secret is a
// possible value, distinct from an EnvVar whose ValueFrom is absent.
struct EnvVarSource {
  std::optional<SecretKeySelector> SecretKeyRef;
  friend bool operator==(const EnvVarSource&, const EnvVarSource&) = default;
};
KELVO_RECORD(EnvVarSource,
  KELVO_FIELD(SecretKeyRef, "secretKeyRef", Empty));

// Value is a plain string, so an unset value and an empty one look the same here; ValueFrom, being
// optional, does tell absent from present.
struct EnvVar {
  std::string Name;
  std::string Value;
  std::optional<EnvVarSource> ValueFrom;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};
KELVO_RECORD(EnvVar,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Value, "value", Empty),
  KELVO_FIELD(ValueFrom, "valueFrom", Empty));

// Allow and Presets are compared in order, so the same entries listed in another sequence make two
// Egress values unequal.
struct Egress {
  std::string Policy;
  std::vector<std::string> Allow;
  std::vector<std::string> Presets;
  friend bool operator==(const Egress&, const Egress&) = default;
};
KELVO_RECORD(Egress,
  KELVO_FIELD(Policy, "policy", Empty),
  KELVO_FIELD(Allow, "allow", Empty),
  KELVO_FIELD(Presets, "presets", Empty));

struct Network {
  // The v1:: qualifier is needed because the member has the same name as its type; a bare Egress
  // would change meaning inside the class.
  v1::Egress Egress;
  friend bool operator==(const Network&, const Network&) = default;
};
// Egress is held by value and marked Always, while the three fields inside it are marked Empty.
KELVO_RECORD(Network,
  KELVO_FIELD(Egress, "egress", Always));

struct Placement {
  // The initializer matters: without it, a default-initialized Placement would hold an
  // indeterminate bool. Unset and false cannot be told apart here.
  bool Community = false;
  std::vector<std::string> Regions;
  std::string Interruptible;
  std::string Profile;
  // A rate kept as text, so no floating-point rounding enters, but == compares characters: "2.5"
  // and "2.50" are different placements.
  std::string MaxRateUSDPerHour;
  std::vector<std::string> Offerings;
  std::optional<kube::GoDuration> QueueTimeout;
  // Three states, unlike Community: absent, false and true, and absent is not equal to false. Test
  // has_value() before reading the choice, since the optional converts to true even when it holds
  // false.
  std::optional<bool> Dedicated;
  std::string Pool;
  friend bool operator==(const Placement&, const Placement&) = default;
};
KELVO_RECORD(Placement,
  KELVO_FIELD(Community, "community", Empty),
  KELVO_FIELD(Regions, "regions", Empty),
  KELVO_FIELD(Interruptible, "interruptible", Empty),
  KELVO_FIELD(Profile, "profile", Empty),
  KELVO_FIELD(MaxRateUSDPerHour, "maxRateUSDPerHour", Empty),
  KELVO_FIELD(Offerings, "offerings", Empty),
  KELVO_FIELD(QueueTimeout, "queueTimeout", Empty),
  KELVO_FIELD(Dedicated, "dedicated", Empty),
  KELVO_FIELD(Pool, "pool", Empty));

struct ImageProcess {
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  friend bool operator==(const ImageProcess&, const ImageProcess&) = default;
};
KELVO_RECORD(ImageProcess,
  KELVO_FIELD(Entrypoint, "entrypoint", Empty),
  KELVO_FIELD(Cmd, "cmd", Empty));

struct ImageStatus {
  std::string Reference;
  std::string Digest;
  std::string User;
  std::optional<ImageProcess> Process;
  friend bool operator==(const ImageStatus&, const ImageStatus&) = default;
};
KELVO_RECORD(ImageStatus,
  KELVO_FIELD(Reference, "reference", Empty),
  KELVO_FIELD(Digest, "digest", Empty),
  KELVO_FIELD(User, "user", Empty),
  KELVO_FIELD(Process, "process", Empty));

// The bounds are strings and compare as text, so "90s" and "1m30s" would count as different.
// USDBand has the same shape but is a separate type, which keeps times and amounts from being
// swapped by mistake.
struct DurationBand {
  std::string P50;
  std::string P90;
  friend bool operator==(const DurationBand&, const DurationBand&) = default;
};
KELVO_RECORD(DurationBand,
  KELVO_FIELD(P50, "p50", Empty),
  KELVO_FIELD(P90, "p90", Empty));

// Four segments, boot, running, restore and teardown, each with an amount, a count of seconds and
// a count of covered seconds. The counts are optional so that a measured 0 stays distinct from no
// measurement; the amounts are strings, where only the empty string can stand for none.
struct CostSegments {
  std::string BootUSD;
  std::string RunningUSD;
  std::string RestoreUSD;
  std::string TeardownUSD;
  std::optional<std::int64_t> BootSeconds;
  std::optional<std::int64_t> BootCoveredSeconds;
  std::optional<std::int64_t> RunningSeconds;
  std::optional<std::int64_t> RunningCoveredSeconds;
  std::optional<std::int64_t> RestoreSeconds;
  std::optional<std::int64_t> RestoreCoveredSeconds;
  std::optional<std::int64_t> TeardownSeconds;
  std::optional<std::int64_t> TeardownCoveredSeconds;
  std::vector<std::string> CoveredByKelvo;
  friend bool operator==(const CostSegments&, const CostSegments&) = default;
};
KELVO_RECORD(CostSegments,
  KELVO_FIELD(BootUSD, "bootUSD", Empty),
  KELVO_FIELD(RunningUSD, "runningUSD", Empty),
  KELVO_FIELD(RestoreUSD, "restoreUSD", Empty),
  KELVO_FIELD(TeardownUSD, "teardownUSD", Empty),
  KELVO_FIELD(BootSeconds, "bootSeconds", Empty),
  KELVO_FIELD(BootCoveredSeconds, "bootCoveredSeconds", Empty),
  KELVO_FIELD(RunningSeconds, "runningSeconds", Empty),
  KELVO_FIELD(RunningCoveredSeconds, "runningCoveredSeconds", Empty),
  KELVO_FIELD(RestoreSeconds, "restoreSeconds", Empty),
  KELVO_FIELD(RestoreCoveredSeconds, "restoreCoveredSeconds", Empty),
  KELVO_FIELD(TeardownSeconds, "teardownSeconds", Empty),
  KELVO_FIELD(TeardownCoveredSeconds, "teardownCoveredSeconds", Empty),
  KELVO_FIELD(CoveredByKelvo, "coveredByKelvo", Empty));

struct Cost {
  std::string TotalUSD;
  std::string HeldUSD;
  std::string RateUSDPerHour;
  // Absent when there is no breakdown, which is not equal to a CostSegments whose members are all
  // unset.
  std::optional<CostSegments> BySegment;
  std::string LimitUSD;
  // Starts as false, so a freshly made Cost is not final until code sets it.
  bool Final = false;
  std::optional<kube::Time> FundedUntilTime;
  friend bool operator==(const Cost&, const Cost&) = default;
};
KELVO_RECORD(Cost,
  KELVO_FIELD(TotalUSD, "totalUSD", Empty),
  KELVO_FIELD(HeldUSD, "heldUSD", Empty),
  KELVO_FIELD(RateUSDPerHour, "rateUSDPerHour", Empty),
  KELVO_FIELD(BySegment, "bySegment", Empty),
  KELVO_FIELD(LimitUSD, "limitUSD", Empty),
  KELVO_FIELD(Final, "final", Empty),
  KELVO_FIELD(FundedUntilTime, "fundedUntilTime", Empty));

struct USDBand {
  std::string P50;
  std::string P90;
  friend bool operator==(const USDBand&, const USDBand&) = default;
};
KELVO_RECORD(USDBand,
  KELVO_FIELD(P50, "p50", Empty),
  KELVO_FIELD(P90, "p90", Empty));

// Cold and Warm are separately optional, so an estimate can carry either band alone.
struct StartupEstimate {
  std::optional<DurationBand> Cold;
  std::optional<DurationBand> Warm;
  friend bool operator==(const StartupEstimate&, const StartupEstimate&) = default;
};
KELVO_RECORD(StartupEstimate,
  KELVO_FIELD(Cold, "cold", Empty),
  KELVO_FIELD(Warm, "warm", Empty));

struct PlacementPreview {
  std::string Offering;
  std::string RegionClass;
  bool Interruptible = false;
  bool WarmReuse = false;
  // Held as raw JSON rather than a typed record, so this header does not fix the shape of the
  // explanation; Topology in Estimate is held the same way.
  records::RawJSON Explain;
  friend bool operator==(const PlacementPreview&, const PlacementPreview&) = default;
};
KELVO_RECORD(PlacementPreview,
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(RegionClass, "regionClass", Empty),
  KELVO_FIELD(Interruptible, "interruptible", Empty),
  KELVO_FIELD(WarmReuse, "warmReuse", Empty),
  KELVO_FIELD(Explain, "explain", Empty));

struct EstimateWarning {
  std::string Code;
  std::string Message;
  friend bool operator==(const EstimateWarning&, const EstimateWarning&) = default;
};
KELVO_RECORD(EstimateWarning,
  KELVO_FIELD(Code, "code", Always),
  KELVO_FIELD(Message, "message", Empty));

// Same Code and Message as EstimateWarning, with Fix added; as distinct types, the two cannot end
// up in each other's list in Estimate.
struct BlockingReason {
  std::string Code;
  std::string Message;
  std::string Fix;
  friend bool operator==(const BlockingReason&, const BlockingReason&) = default;
};
KELVO_RECORD(BlockingReason,
  KELVO_FIELD(Code, "code", Always),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Fix, "fix", Empty));

struct Estimate {
  std::optional<USDBand> CostUSD;
  std::optional<USDBand> OverheadUSD;
  std::string RateUSDPerHour;
  std::optional<StartupEstimate> Startup;
  std::string HoldUSD;
  std::string ConcurrentHoldUSD;
  std::string GangHoldUSD;
  std::string AssemblyBoundUSD;
  records::RawJSON Topology;
  std::optional<kube::Time> ValidUntil;
  std::string MinimumChargeUSD;
  // Qualified with v1:: for the same reason as Egress in Network: the member reuses the name of
  // its type.
  std::optional<v1::PlacementPreview> PlacementPreview;
  std::vector<EstimateWarning> Warnings;
  std::vector<BlockingReason> BlockingReasons;
  std::string PricebookVersion;
  friend bool operator==(const Estimate&, const Estimate&) = default;
};
// The keys are spelled out by hand and do not follow from the C++ names, so renaming a member
// leaves its key alone, while editing a string here changes the JSON that readers and writers must
// agree on.
KELVO_RECORD(Estimate,
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(OverheadUSD, "overheadUSD", Empty),
  KELVO_FIELD(RateUSDPerHour, "rateUSDPerHour", Empty),
  KELVO_FIELD(Startup, "startup", Empty),
  KELVO_FIELD(HoldUSD, "holdUSD", Empty),
  KELVO_FIELD(ConcurrentHoldUSD, "concurrentHoldUSD", Empty),
  KELVO_FIELD(GangHoldUSD, "gangHoldUSD", Empty),
  KELVO_FIELD(AssemblyBoundUSD, "assemblyBoundUSD", Empty),
  KELVO_FIELD(Topology, "topology", Empty),
  KELVO_FIELD(ValidUntil, "validUntil", Empty),
  KELVO_FIELD(MinimumChargeUSD, "minimumChargeUSD", Empty),
  KELVO_FIELD(PlacementPreview, "placementPreview", Empty),
  KELVO_FIELD(Warnings, "warnings", Empty),
  KELVO_FIELD(BlockingReasons, "blockingReasons", Empty),
  KELVO_FIELD(PricebookVersion, "pricebookVersion", Empty));

}  // namespace kelvo::api::v1
