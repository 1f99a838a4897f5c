// The Pool kind of kelvo.dev/v1 and the reports of its forecast, utilization
// and recommendations subresources.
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

// Until their records are modelled, these travel as the JSON objects they are.
using PoolSpec = RawObject;
using PoolStatus = RawObject;

struct PoolBand {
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
  double CapacityGPU = 0;
  friend bool operator==(const PoolForecastSlot&, const PoolForecastSlot&) = default;
};
KELVO_RECORD(PoolForecastSlot,
  KELVO_FIELD(StartTime, "startTime", Always),
  KELVO_FIELD(DemandGPUs, "demandGPUs", Always),
  KELVO_FIELD(FreeGPUs, "freeGPUs", Always),
  KELVO_FIELD(CapacityGPU, "capacityGPUs", Always));

struct PoolForecast {
  kube::TypeMeta TypeMeta;
  kube::Duration Horizon;
  kube::Time GeneratedTime;
  std::string ModelVersion;
  PoolBand PeakDemandGPUs;
  std::optional<kube::Time> ShortfallTime;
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

struct PoolUtilization {
  kube::Duration Window;
  std::int32_t GPUPercent = 0;
  std::string DeviceHours;
  friend bool operator==(const PoolUtilization&, const PoolUtilization&) = default;
};
KELVO_RECORD(PoolUtilization,
  KELVO_FIELD(Window, "window", Always),
  KELVO_FIELD(GPUPercent, "gpuPercent", Always),
  KELVO_FIELD(DeviceHours, "deviceHours", Empty));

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
  std::optional<std::int32_t> BusyPercent;
  friend bool operator==(const PoolHourUtilization&, const PoolHourUtilization&) = default;
};
KELVO_RECORD(PoolHourUtilization,
  KELVO_FIELD(StartTime, "startTime", Always),
  KELVO_FIELD(BusyPercent, "busyPercent", Empty));

struct PoolHostUtilization {
  std::string Node;
  std::vector<PoolHourUtilization> Hours;
  friend bool operator==(const PoolHostUtilization&, const PoolHostUtilization&) = default;
};
KELVO_RECORD(PoolHostUtilization,
  KELVO_FIELD(Node, "node", Always),
  KELVO_FIELD(Hours, "hours", Always));

struct PoolUtilizationReport {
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

struct PoolRecommendation {
  std::string ID;
  std::string Kind;
  std::string State;
  std::string Rationale;
  std::vector<std::string> Nodes;
  std::int32_t Devices = 0;
  std::optional<kube::Duration> WaitTimeout;
  std::string EstimatedSavingsUSD;
  std::int32_t ConfidencePercent = 0;
  kube::Time CreatedTime;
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
