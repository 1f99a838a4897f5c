// The scheduling profile: its weights and the placement policy, with their
// JSON forms (the service dialect, internal/platform/wire/wire.h) and YAML
// forms. The YAML form of a Profile carries neither its name, its version nor
// its policy; a Policy's YAML form has the JSON keys, with `prefer` always
// written. YAML reads a duration as nanoseconds or as Go duration text
// ("90s") and writes nanoseconds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/records/fields.h"
#include "internal/sched/market.h"
#include "internal/sched/offering.h"

namespace kelvo::sched {

struct Weights {
  double Cost = 0;
  double Time = 0;
  double Fit = 0;
  double Warm = 0;
  friend bool operator==(const Weights&, const Weights&) = default;
};
KELVO_RECORD(Weights,
  KELVO_FIELD(Cost, "cost", Always),
  KELVO_FIELD(Time, "time", Always),
  KELVO_FIELD(Fit, "fit", Always),
  KELVO_FIELD(Warm, "warm", Always));

// The tuning values of placement.
struct Policy {
  double TieBand = 0;
  double HealthFloor = 0;  // read by the Health filter
  Duration DemoteWindow{0};
  double DemoteFactor = 0;
  Duration PriceValidity{0};  // read by the freshness rule
  Duration AvailValidity{0};  // read by the freshness rule
  std::int64_t EstimateCeilingBps = 0;  // basis points; read by the ceiling rule
  Duration HoldHorizon{0};
  Duration ReserveMin{0};
  Duration ReserveMax{0};
  double ReserveFactor = 0;
  Duration CheckpointMin{0};
  Duration CheckpointMax{0};
  double CheckpointDuty = 0;
  Duration CheckpointWrite{0};
  std::int64_t WriteBytesPerSec = 0;
  std::int64_t PullBytesPerSec = 0;
  std::int64_t RestoreBytesPerSec = 0;
  Duration BootP50{0};   // DefaultStats
  Duration BootP90{0};   // DefaultStats
  Duration Teardown{0};  // DefaultStats
  std::int64_t HistoryMinSamples = 0;
  double EstimateP90Factor = 0;
  double RelayedPenalty = 0;
  std::int64_t RejectedLimit = 0;
  std::map<Kind, std::vector<std::string>> Prefer;

  // Stats with BootP50, BootP90 and TeardownP50 from the policy's BootP50,
  // BootP90 and Teardown; every other field zero.
  sched::Stats DefaultStats() const;
  friend bool operator==(const Policy&, const Policy&) = default;
};
KELVO_RECORD(Policy,
  KELVO_FIELD(TieBand, "tieBand", Always),
  KELVO_FIELD(HealthFloor, "healthFloor", Always),
  KELVO_FIELD(DemoteWindow, "demoteWindow", Always),
  KELVO_FIELD(DemoteFactor, "demoteFactor", Always),
  KELVO_FIELD(PriceValidity, "priceValidity", Always),
  KELVO_FIELD(AvailValidity, "availabilityValidity", Always),
  KELVO_FIELD(EstimateCeilingBps, "estimateCeilingBps", Always),
  KELVO_FIELD(HoldHorizon, "holdHorizon", Always),
  KELVO_FIELD(ReserveMin, "reserveMin", Always),
  KELVO_FIELD(ReserveMax, "reserveMax", Always),
  KELVO_FIELD(ReserveFactor, "reserveFactor", Always),
  KELVO_FIELD(CheckpointMin, "checkpointMin", Always),
  KELVO_FIELD(CheckpointMax, "checkpointMax", Always),
  KELVO_FIELD(CheckpointDuty, "checkpointDuty", Always),
  KELVO_FIELD(CheckpointWrite, "checkpointWrite", Always),
  KELVO_FIELD(WriteBytesPerSec, "writeBytesPerSecond", Always),
  KELVO_FIELD(PullBytesPerSec, "pullBytesPerSecond", Always),
  KELVO_FIELD(RestoreBytesPerSec, "restoreBytesPerSecond", Always),
  KELVO_FIELD(BootP50, "bootP50", Always),
  KELVO_FIELD(BootP90, "bootP90", Always),
  KELVO_FIELD(Teardown, "teardown", Always),
  KELVO_FIELD(HistoryMinSamples, "historyMinSamples", Always),
  KELVO_FIELD(EstimateP90Factor, "estimateP90Factor", Always),
  KELVO_FIELD(RelayedPenalty, "relayedPenalty", Always),
  KELVO_FIELD(RejectedLimit, "rejectedLimit", Always),
  KELVO_FIELD(Prefer, "prefer", Empty));  // YAML: always written

// A named scheduling profile.
struct Profile {
  std::string Name;            // not in YAML
  std::int64_t Version = 0;    // not in YAML
  sched::Objective Objective;
  sched::Weights Weights;
  double MaxCostRatio = 0;     // JSON leaves out 0; YAML always writes it
  bool ValueOfTime = false;
  sched::Policy Policy;        // not in YAML
  friend bool operator==(const Profile&, const Profile&) = default;
};
KELVO_RECORD(Profile,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Version, "version", Always),
  KELVO_FIELD(Objective, "objective", Always),
  KELVO_FIELD(Weights, "weights", Always),
  KELVO_FIELD(MaxCostRatio, "maxCostRatio", Empty),
  KELVO_FIELD(ValueOfTime, "valueOfTime", Always),
  KELVO_FIELD(Policy, "policy", Always));

// The YAML forms (go-yaml v2 style, keys in field order).
std::string ProfileYAML(const Profile& p);
std::string PolicyYAML(const Policy& p);
// Reads a YAML form into p. Keys the form does not carry (a profile's name,
// version and policy) are ignored, so p keeps its values for them. Errors
// name the field, as JSON decoding does.
Status ParseProfileYAML(std::string_view text, Profile& p);
Status ParsePolicyYAML(std::string_view text, Policy& p);

}  // namespace kelvo::sched
