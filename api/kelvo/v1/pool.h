// The Pool kind of kelvo.dev/v1: a pool of the organisation's own hosts with
// routing, demand prediction and automatic actions; and the reports of its
// forecast, utilization and recommendations subresources, which the pool
// command reads as typed records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// ---- The reports of the forecast, utilization and recommendations
// subresources. They are not kinds and are never registered.

struct PoolBand {
  // Equality on doubles is exact: 0.1 + 0.2 and 0.3 give unequal bands, and a band holding NaN is
  // unequal even to itself.
  double P50 = 0;
  double P90 = 0;
  friend bool operator==(const PoolBand&, const PoolBand&) = default;
};
KELVO_RECORD(PoolBand,
  KELVO_FIELD(P50, "p50", Always),
  KELVO_FIELD(P90, "p90", Always));

struct PoolForecastSlot {
  kube::Time StartTime;
  PoolBand DemandGPUs;
  PoolBand FreeGPUs;
  // The JSON key is capacityGPUs, with an s the member lacks; search for both spellings when
  // changing it.
  double CapacityGPU = 0;
  friend bool operator==(const PoolForecastSlot&, const PoolForecastSlot&) = default;
};
KELVO_RECORD(PoolForecastSlot,
  KELVO_FIELD(StartTime, "startTime", Always),
  KELVO_FIELD(DemandGPUs, "demandGPUs", Always),
  KELVO_FIELD(FreeGPUs, "freeGPUs", Always),
  KELVO_FIELD(CapacityGPU, "capacityGPUs", Always));

// Not built on Object: it has type meta but no metadata, spec or status. Inline with an empty key
// puts the type meta's own keys beside horizon and slots instead of in a nested object.
struct PoolForecast {
  kube::TypeMeta TypeMeta;
  kube::GoDuration Horizon;
  kube::Time GeneratedTime;
  std::string ModelVersion;
  PoolBand PeakDemandGPUs;
  std::optional<kube::Time> ShortfallTime;
  // Always, unlike Hosts in PoolUtilizationReport, so the key appears even for a forecast with no
  // slots.
  std::vector<PoolForecastSlot> Slots;
  friend bool operator==(const PoolForecast&, const PoolForecast&) = default;
};
KELVO_RECORD(PoolForecast,
  KELVO_FIELD(TypeMeta, "", Inline),
  KELVO_FIELD(Horizon, "horizon", Always),
  KELVO_FIELD(GeneratedTime, "generatedTime", Always),
  KELVO_FIELD(ModelVersion, "modelVersion", Always),
  KELVO_FIELD(PeakDemandGPUs, "peakDemandGPUs", Always),
  KELVO_FIELD(ShortfallTime, "shortfallTime", Empty),
  KELVO_FIELD(Slots, "slots", Always));

// Shared by the report's Summary and by PoolStatus, so a changed key or type here alters both the
// subresource and the Pool object.
struct PoolUtilization {
  kube::GoDuration Window;
  std::int32_t GPUPercent = 0;
  std::string DeviceHours;
  friend bool operator==(const PoolUtilization&, const PoolUtilization&) = default;
};
KELVO_RECORD(PoolUtilization,
  KELVO_FIELD(Window, "window", Always),
  KELVO_FIELD(GPUPercent, "gpuPercent", Always),
  KELVO_FIELD(DeviceHours, "deviceHours", Empty));

// Four text amounts, each written even when blank. Equality is by characters, so "12" and "12.0"
// differ.
struct PoolUtilizationLedger {
  std::string Busy;
  std::string Kelvo;
  std::string Idle;
  std::string Offline;
  friend bool operator==(const PoolUtilizationLedger&, const PoolUtilizationLedger&) = default;
};
KELVO_RECORD(PoolUtilizationLedger,
  KELVO_FIELD(Busy, "busy", Always),
  KELVO_FIELD(Kelvo, "kelvo", Always),
  KELVO_FIELD(Idle, "idle", Always),
  KELVO_FIELD(Offline, "offline", Always));

struct PoolHourUtilization {
  kube::Time StartTime;
  // No value and 0 are separate states: an hour without a figure is not an hour at 0 percent, and
  // value_or(0) would merge the two.
  std::optional<std::int32_t> BusyPercent;
  friend bool operator==(const PoolHourUtilization&, const PoolHourUtilization&) = default;
};
KELVO_RECORD(PoolHourUtilization,
  KELVO_FIELD(StartTime, "startTime", Always),
  KELVO_FIELD(BusyPercent, "busyPercent", Empty));

// Hours compare position by position, so the same entries in another order make two hosts unequal.
struct PoolHostUtilization {
  std::string Node;
  std::vector<PoolHourUtilization> Hours;
  friend bool operator==(const PoolHostUtilization&, const PoolHostUtilization&) = default;
};
KELVO_RECORD(PoolHostUtilization,
  KELVO_FIELD(Node, "node", Always),
  KELVO_FIELD(Hours, "hours", Always));

struct PoolUtilizationReport {
  // Needs the kube:: prefix, since the member has the same name as its type.
  kube::TypeMeta TypeMeta;
  PoolUtilization Summary;
  PoolUtilizationLedger Ledger;
  std::vector<PoolHostUtilization> Hosts;
  friend bool operator==(const PoolUtilizationReport&, const PoolUtilizationReport&) = default;
};
KELVO_RECORD(PoolUtilizationReport,
  KELVO_FIELD(TypeMeta, "", Inline),
  KELVO_FIELD(Summary, "summary", Always),
  KELVO_FIELD(Ledger, "ledger", Always),
  KELVO_FIELD(Hosts, "hosts", Empty));

// Unset fields differ in form: strings use "", Devices uses 0, and WaitTimeout alone has a true
// absent state.
struct PoolRecommendation {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string Rationale;
  std::vector<std::string> Nodes;
  // Marked Empty, so 0 need not appear in the output, while ConfidencePercent is Always and shows
  // its 0.
  std::int32_t Devices = 0;
  std::optional<kube::GoDuration> WaitTimeout;
  std::string EstimatedSavingsUSD;
  std::int32_t ConfidencePercent = 0;
  kube::Time CreatedTime;
  // A plain time and Always, whereas PoolActionSpec in pool_action.h has an optional
  // ExpirationTime; copying from that one to this needs a check first.
  kube::Time ExpirationTime;
  std::string DismissReason;
  std::string PoolAction;
  friend bool operator==(const PoolRecommendation&, const PoolRecommendation&) = default;
};
KELVO_RECORD(PoolRecommendation,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(Kind, "kind", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(Rationale, "rationale", Always),
  KELVO_FIELD(Nodes, "nodes", Empty),
  KELVO_FIELD(Devices, "devices", Empty),
  KELVO_FIELD(WaitTimeout, "waitTimeout", Empty),
  KELVO_FIELD(EstimatedSavingsUSD, "estimatedSavingsUSD", Empty),
  KELVO_FIELD(ConfidencePercent, "confidencePercent", Always),
  KELVO_FIELD(CreatedTime, "createdTime", Always),
  KELVO_FIELD(ExpirationTime, "expirationTime", Always),
  KELVO_FIELD(DismissReason, "dismissReason", Empty),
  KELVO_FIELD(PoolAction, "poolAction", Empty));

// ---- The Pool's spec and status. Their defaults and admission rules are in
// admission.h.

struct PoolRouting {
  // Starts as an empty string, not as a default mode, so code that runs on a spec built by hand
  // sees "" here.
  std::string Mode;
  std::string WaitPolicy;
  // An unset timeout differs from one of zero length; handle the empty optional before
  // dereferencing it.
  std::optional<kube::GoDuration> WaitTimeout;
  std::string BurstToMarket;
  friend bool operator==(const PoolRouting&, const PoolRouting&) = default;
};
KELVO_RECORD(PoolRouting,
  KELVO_FIELD(Mode, "mode", Empty),
  KELVO_FIELD(WaitPolicy, "waitPolicy", Empty),
  KELVO_FIELD(WaitTimeout, "waitTimeout", Empty),
  KELVO_FIELD(BurstToMarket, "burstToMarket", Empty));

// False and not given are the same state for Enabled, but Horizon can tell unset from zero.
struct PoolPredict {
  bool Enabled = false;
  std::optional<kube::GoDuration> Horizon;
  friend bool operator==(const PoolPredict&, const PoolPredict&) = default;
};
KELVO_RECORD(PoolPredict,
  KELVO_FIELD(Enabled, "enabled", Empty),
  KELVO_FIELD(Horizon, "horizon", Empty));

// One shape serves each action. Action is the one field marked Always; the durations are optional,
// so a policy carries the ones it has and leaves the rest unset.
struct PoolActPolicy {
  std::string Action;
  std::optional<kube::GoDuration> IdleFor;
  std::string Schedule;
  std::optional<kube::GoDuration> Duration;
  std::optional<kube::GoDuration> MinWaitTimeout;
  std::optional<kube::GoDuration> MaxWaitTimeout;
  // Zero and not given are the same here, as there is no optional; code reading the field cannot
  // tell an explicit 0 from a missing one.
  std::int32_t MaxGPUs = 0;
  std::string MaxRateUSDPerHour;
  friend bool operator==(const PoolActPolicy&, const PoolActPolicy&) = default;
};
KELVO_RECORD(PoolActPolicy,
  KELVO_FIELD(Action, "action", Always),
  KELVO_FIELD(IdleFor, "idleFor", Empty),
  KELVO_FIELD(Schedule, "schedule", Empty),
  KELVO_FIELD(Duration, "duration", Empty),
  KELVO_FIELD(MinWaitTimeout, "minWaitTimeout", Empty),
  KELVO_FIELD(MaxWaitTimeout, "maxWaitTimeout", Empty),
  KELVO_FIELD(MaxGPUs, "maxGPUs", Empty),
  KELVO_FIELD(MaxRateUSDPerHour, "maxRateUSDPerHour", Empty));

struct PoolAct {
  std::string Mode;
  bool Paused = false;
  // Keeps the order given, and equality depends on it.
  std::vector<PoolActPolicy> Policies;
  friend bool operator==(const PoolAct&, const PoolAct&) = default;
};
KELVO_RECORD(PoolAct,
  KELVO_FIELD(Mode, "mode", Empty),
  KELVO_FIELD(Paused, "paused", Empty),
  KELVO_FIELD(Policies, "policies", Empty));

// Routing, Predict and Act are held by value and marked Always, so a default spec still writes the
// three keys, even with nothing set inside them.
struct PoolSpec {
  PoolRouting Routing;
  bool SandboxCapable = false;
  PoolPredict Predict;
  PoolAct Act;
  friend bool operator==(const PoolSpec&, const PoolSpec&) = default;
};
KELVO_RECORD(PoolSpec,
  KELVO_FIELD(Routing, "routing", Always),
  KELVO_FIELD(SandboxCapable, "sandboxCapable", Empty),
  KELVO_FIELD(Predict, "predict", Always),
  KELVO_FIELD(Act, "act", Always));

struct DeviceCounts {
  std::int32_t Total = 0;
  std::int32_t Free = 0;
  friend bool operator==(const DeviceCounts&, const DeviceCounts&) = default;
};
KELVO_RECORD(DeviceCounts,
  KELVO_FIELD(Total, "total", Always),
  KELVO_FIELD(Free, "free", Always));

struct PoolCapacity {
  std::int32_t Nodes = 0;
  std::int32_t ReadyNodes = 0;
  // Indexing an absent key with operator[] inserts a count of 0 total and 0 free, which also
  // changes equality; look up with find.
  std::map<std::string, DeviceCounts> GPUs;
  friend bool operator==(const PoolCapacity&, const PoolCapacity&) = default;
};
KELVO_RECORD(PoolCapacity,
  KELVO_FIELD(Nodes, "nodes", Always),
  KELVO_FIELD(ReadyNodes, "readyNodes", Always),
  KELVO_FIELD(GPUs, "gpus", Empty));

// EnabledTime is not optional inside; absence is expressed one level up, where PoolStatus holds
// the whole record in an optional.
struct PoolPredictStatus {
  kube::Time EnabledTime;
  friend bool operator==(const PoolPredictStatus&, const PoolPredictStatus&) = default;
};
KELVO_RECORD(PoolPredictStatus,
  KELVO_FIELD(EnabledTime, "enabledTime", Always));

// The forecast summary's band is the forecast report's.
using Band = PoolBand;

// Carries four of PoolForecast's fields under the same keys, without the type meta, model version
// and slots. Keep names and types in step with the report when changing either.
struct PoolForecastSummary {
  kube::Time GeneratedTime;
  kube::GoDuration Horizon;
  Band PeakDemandGPUs;
  std::optional<kube::Time> ShortfallTime;
  friend bool operator==(const PoolForecastSummary&, const PoolForecastSummary&) = default;
};
KELVO_RECORD(PoolForecastSummary,
  KELVO_FIELD(GeneratedTime, "generatedTime", Always),
  KELVO_FIELD(Horizon, "horizon", Always),
  KELVO_FIELD(PeakDemandGPUs, "peakDemandGPUs", Always),
  KELVO_FIELD(ShortfallTime, "shortfallTime", Empty));

struct PriceConsent {
  std::string RateUSD;
  // The qualified type is required: within the struct, plain Time names this member.
  kube::Time Time;
  friend bool operator==(const PriceConsent&, const PriceConsent&) = default;
};
KELVO_RECORD(PriceConsent,
  KELVO_FIELD(RateUSD, "rateUSD", Always),
  KELVO_FIELD(Time, "time", Always));

struct PoolRoutingStatus {
  std::int32_t Waiting = 0;
  std::int32_t BurstPending = 0;
  // Rate and time are set or cleared together through the one optional.
  std::optional<PriceConsent> Consent;
  friend bool operator==(const PoolRoutingStatus&, const PoolRoutingStatus&) = default;
};
KELVO_RECORD(PoolRoutingStatus,
  KELVO_FIELD(Waiting, "waiting", Always),
  KELVO_FIELD(BurstPending, "burstPending", Always),
  KELVO_FIELD(Consent, "consent", Empty));

struct PoolActStatus {
  std::int32_t Pending = 0;
  std::optional<kube::Time> LastActionTime;
  friend bool operator==(const PoolActStatus&, const PoolActStatus&) = default;
};
KELVO_RECORD(PoolActStatus,
  KELVO_FIELD(Pending, "pending", Always),
  KELVO_FIELD(LastActionTime, "lastActionTime", Empty));

struct PoolStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  PoolCapacity Capacity;
  PoolUtilization Utilization;
  // Optional here but a plain member in PoolSpec, and of another type: this is PoolPredictStatus,
  // not PoolPredict.
  std::optional<PoolPredictStatus> Predict;
  std::optional<PoolForecastSummary> Forecast;
  PoolRoutingStatus Routing;
  PoolActStatus Act;
  friend bool operator==(const PoolStatus&, const PoolStatus&) = default;
};
KELVO_RECORD(PoolStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(Capacity, "capacity", Always),
  KELVO_FIELD(Utilization, "utilization", Always),
  KELVO_FIELD(Predict, "predict", Empty),
  KELVO_FIELD(Forecast, "forecast", Empty),
  KELVO_FIELD(Routing, "routing", Always),
  KELVO_FIELD(Act, "act", Always));

// Both template arguments are real records, so spec and status keys are written alongside type
// meta and metadata.
struct Pool : Object<PoolSpec, PoolStatus> {
  static constexpr const char* kKind = "Pool";
};
KELVO_KIND(Pool);
struct PoolList : List<Pool> {
  static constexpr const char* kKind = "PoolList";
};
KELVO_KIND(PoolList);

// Registers Pool, PoolList under kelvo.dev/v1.
Status addPoolKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
