// The placement filter chain: the fixed, ordered rules that decide whether
// one candidate (internal/sched/offering.h) may take one placement request.
// Eighteen filters judge the candidate alone, two cost filters also its
// estimated cost. Filters hold no state and the tables are immutable after
// init(), so the chain may run from any number of threads at once. How a
// service drives the chain (candidate order, stopping at the first
// rejection, gathering rejections) is the caller's.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/money/money.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/fields.h"
#include "internal/sched/market.h"
#include "internal/sched/offering.h"
#include "internal/sched/profile.h"

namespace kelvo::sched {

// Builds the package's start-up tables: the path ranks and the filter
// positions. Called once from the entry point, before any placement.
void init();

// Why a filter refused a candidate; empty means it passes. Codes are the
// constants below (static text, so filters never allocate).
using ReasonCode = std::string_view;
namespace reason {
inline constexpr ReasonCode kProviderPaused = "ProviderPaused";
inline constexpr ReasonCode kProviderCleanupOnly = "ProviderCleanupOnly";
inline constexpr ReasonCode kExcluded = "Excluded";
inline constexpr ReasonCode kNotSelected = "NotSelected";
inline constexpr ReasonCode kVolumeBusy = "VolumeBusy";
inline constexpr ReasonCode kInsufficientCPU = "InsufficientCPU";
inline constexpr ReasonCode kInsufficientMemory = "InsufficientMemory";
inline constexpr ReasonCode kInsufficientDisk = "InsufficientDisk";
inline constexpr ReasonCode kMissingAccelerator = "MissingAccelerator";
inline constexpr ReasonCode kGPUMismatch = "GPUMismatch";
inline constexpr ReasonCode kGPUCountMismatch = "GPUCountMismatch";
inline constexpr ReasonCode kUnverifiedInterconnect = "UnverifiedInterconnect";
inline constexpr ReasonCode kImageGPUIncompatible = "ImageGPUIncompatible";
inline constexpr ReasonCode kRuntimeContractMismatch = "RuntimeContractMismatch";
inline constexpr ReasonCode kImageUserNotRoot = "ImageUserNotRoot";
inline constexpr ReasonCode kGVisorUnavailable = "GVisorUnavailable";
inline constexpr ReasonCode kRegionMismatch = "RegionMismatch";
inline constexpr ReasonCode kCommunityNotAllowed = "CommunityNotAllowed";
inline constexpr ReasonCode kInterruptibleNotAllowed = "InterruptibleNotAllowed";
inline constexpr ReasonCode kSharedNodeNotAllowed = "SharedNodeNotAllowed";
inline constexpr ReasonCode kStaleObservation = "StaleObservation";
inline constexpr ReasonCode kUnavailable = "Unavailable";
inline constexpr ReasonCode kProviderUnhealthy = "ProviderUnhealthy";
inline constexpr ReasonCode kNoListPrice = "NoListPrice";
inline constexpr ReasonCode kAboveListPrice = "AboveListPrice";
inline constexpr ReasonCode kAboveMaxRate = "AboveMaxRate";
inline constexpr ReasonCode kPriceAboveEstimate = "PriceAboveEstimate";
inline constexpr ReasonCode kExceedsRemainingBudget = "ExceedsRemainingBudget";
inline constexpr ReasonCode kMissesDeadline = "MissesDeadline";
}  // namespace reason

// Why a candidate was refused.
struct Rejection {
  std::string Filter;  // the rejecting filter's name
  std::string Code;    // its reason code
  friend bool operator==(const Rejection&, const Rejection&) = default;
};
KELVO_RECORD(Rejection,
  KELVO_FIELD(Filter, "filter", Always),
  KELVO_FIELD(Code, "code", Always));

// The placement form of a GPU request (not the API's GPURequest).
struct GPURequest {
  std::vector<std::string> Types;  // accelerator names or families
  bool Exact = false;              // names must match the accelerator, not its family
  std::int64_t Count = 0;          // 0 or less means 1
  std::int64_t MinMemoryBytes = 0;  // per GPU
  sched::Interconnect Interconnect;
};

// What the workload needs.
struct Resources {
  std::optional<GPURequest> GPU;
  std::int64_t MilliCPU = 0;
  std::int64_t MemoryBytes = 0;
  std::int64_t DiskBytes = 0;
};

// Execution needs.
struct Needs {
  bool HostVM = false;  // needs a host virtual machine
  bool GVisor = false;  // needs the gVisor sandbox
};

// Facts about the workload's image.
struct ImageFacts {
  std::vector<std::string> CUDAArchs;  // GPU architectures it is built for
  bool NativeCompatible = false;       // can run as a provider's native image
  bool NoShell = false;
  bool RunsAsRoot = false;
  std::int64_t SizeBytes = 0;
};

// The requester's placement preferences.
struct Prefs {
  bool Community = false;            // community capacity allowed
  std::vector<std::string> Regions;  // allowed region classes
  sched::Interruptible Interruptible;  // "Allow" or "Prefer" admit interruptible capacity
  std::optional<money::MicrosPerHour> MaxRate;
  std::optional<money::MicrosPerHour> IfMatchRate;
  std::optional<money::MicrosPerHour> RateCeiling;
  std::optional<wire::Time> CompleteBy;
  bool Dedicated = false;  // no shared nodes
  std::string Pool;        // the pool asked for
  std::vector<std::string> Offerings;  // offering names the request is limited to
};

// A past run time.
struct HistorySample {
  std::string Family;
  Duration Runtime{0};
};

// One placement request; in memory only.
struct Request {
  std::string Org;
  std::string ObjectUID;
  sched::Kind Kind;
  sched::Resources Resources;
  sched::Continuity Continuity;
  bool EffectiveContinuity = false;
  sched::Needs Needs;
  ImageFacts Image;
  sched::Prefs Prefs;
  std::optional<money::Micros> Remaining;  // budget left
  std::optional<Duration> Expected;        // expected run time
  EstimatorName ExpectedSource;
  std::vector<HistorySample> History;
  std::int64_t RestoreBytes = 0;
  std::int64_t CheckpointBytes = 0;
  std::vector<OfferingKey> Excluded;
  std::vector<std::string> BusyVolumes;
};

// The cost estimated for one candidate. The chain reads Known, Expected,
// Minimum, TTRP90 and (through Basis) Rate; the estimator around it fills
// the rest.
struct Cost {
  money::MicrosPerHour Rate;
  Duration Increment{0};
  bool Known = false;
  Duration Boot{0};
  Duration BootP90{0};
  Duration Pull{0};
  Duration Restore{0};
  Duration Teardown{0};
  Duration StartupBudget{0};
  Duration Occupancy{0};
  Duration OccupancyP90{0};
  Duration Checkpoint{0};
  double ExpectedInterruptions = 0;
  Duration LostPerInterruption{0};
  money::Micros PerInterruption;
  money::Micros Compute;
  money::Micros Interruption;
  money::Micros Reserve;
  money::Micros Expected;
  money::Micros P90;
  money::Micros Overhead;
  money::Micros OverheadP90;
  money::Micros Minimum;
  money::Micros Hold;
  Duration Startup{0};
  Duration StartupP90{0};
  Duration TTR{0};     // time to result
  Duration TTRP90{0};  // 90th-percentile time to result

  // Expected when known is true, otherwise Rate (as micros).
  money::Micros Basis(bool known) const;
  friend bool operator==(const Cost&, const Cost&) = default;
};
KELVO_RECORD(Cost,
  KELVO_FIELD(Rate, "rateMicrosPerHour", Always),
  KELVO_FIELD(Increment, "increment", Always),
  KELVO_FIELD(Known, "known", Always),
  KELVO_FIELD(Boot, "boot", Always),
  KELVO_FIELD(BootP90, "bootP90", Always),
  KELVO_FIELD(Pull, "pull", Always),
  KELVO_FIELD(Restore, "restore", Always),
  KELVO_FIELD(Teardown, "teardown", Always),
  KELVO_FIELD(StartupBudget, "startupBudget", Always),
  KELVO_FIELD(Occupancy, "occupancy", Always),
  KELVO_FIELD(OccupancyP90, "occupancyP90", Always),
  KELVO_FIELD(Checkpoint, "checkpoint", Always),
  KELVO_FIELD(ExpectedInterruptions, "expectedInterruptions", Always),
  KELVO_FIELD(LostPerInterruption, "lostPerInterruption", Always),
  KELVO_FIELD(PerInterruption, "perInterruptionMicros", Always),
  KELVO_FIELD(Compute, "computeMicros", Always),
  KELVO_FIELD(Interruption, "interruptionMicros", Always),
  KELVO_FIELD(Reserve, "reserveMicros", Always),
  KELVO_FIELD(Expected, "expectedMicros", Always),
  KELVO_FIELD(P90, "p90Micros", Always),
  KELVO_FIELD(Overhead, "overheadMicros", Always),
  KELVO_FIELD(OverheadP90, "overheadP90Micros", Always),
  KELVO_FIELD(Minimum, "minimumMicros", Always),
  KELVO_FIELD(Hold, "holdMicros", Always),
  KELVO_FIELD(Startup, "startup", Always),
  KELVO_FIELD(StartupP90, "startupP90", Always),
  KELVO_FIELD(TTR, "ttr", Always),
  KELVO_FIELD(TTRP90, "ttrP90", Always));

// What one placement cycle shares among filters; filters only read it.
struct CycleState {
  wire::Time Now;
  std::shared_ptr<const Snapshot> Snap;
  std::shared_ptr<const Reliability> Rel;  // may be null
  std::shared_ptr<const Pricebook> Book;
  sched::Profile Profile;
  // Cycle-wide minimums for the service around the chain; no rule reads them.
  money::Micros minBasis;
  money::MicrosPerHour minRate;
  Duration minTTR{0};
  bool knownBasis = false;

  // The hourly rate the customer pays on the candidate: its own rate for a
  // warm allocation, node or pool node; for a market offering the book's
  // Quote, or INT64_MAX when the quote fails, so every rate limit refuses it.
  money::MicrosPerHour CustomerRate(const Candidate& c) const;
  // The provider facts that hold for the candidate: for a node or pool node
  // always runtime "HostVM" and lifecycle "Active", nothing else; otherwise
  // the snapshot's entry of the key's provider, or empty facts.
  const ProviderFacts& Facts(const Candidate& c) const;
  // For() of the cycle's statistics with the candidate's key and the
  // policy's DefaultStats.
  sched::Stats Stats(const Candidate& c) const;
};

// The freshness rule of market offerings at `now`: "StaleObservation" when
// the price or the last sign of life is older than the policy allows,
// "Unavailable" when nothing is available, empty when fresh.
ReasonCode CheckFreshness(const Snapshot& snap, const Offering& o, const wire::Time& now, const Policy& policy);

// The offering's list rate: the book's ListRate of its accelerator and GPU
// count, or for a CPU-only offering the CPUListRate of its PricebookShape.
std::optional<money::MicrosPerHour> ListRate(const Pricebook& book, const Offering& o);

// The rate ceiling of the EstimateCeiling rule: ceil(ifMatch × (10000 + bps)
// / 10000), computed in 128 bits and clamped to the 64-bit range.
money::MicrosPerHour EstimateCeiling(money::MicrosPerHour ifMatch, std::int64_t bps);

// One rule that needs no cost.
class Filter {
 public:
  virtual ~Filter() = default;
  // The rejection, or none when the candidate passes.
  virtual std::optional<Rejection> Apply(const CycleState& state, const Request& req, const Candidate& c) const = 0;
  virtual std::string_view Name() const = 0;
};

// One rule that also needs the candidate's estimated cost.
class CostFilter {
 public:
  virtual ~CostFilter() = default;
  virtual std::optional<Rejection> FilterCost(const CycleState& state, const Request& req, const Candidate& c,
                                              const Cost& cost) const = 0;
  virtual std::string_view Name() const = 0;
};

// The one implementation of Filter: a name and a function giving the code.
struct filterFunc final : Filter {
  using Fn = ReasonCode (*)(const CycleState&, const Request&, const Candidate&);
  constexpr filterFunc(std::string_view n, Fn f) : name(n), fn(f) {}
  std::optional<Rejection> Apply(const CycleState& state, const Request& req, const Candidate& c) const override;
  std::string_view Name() const override { return name; }

  std::string_view name;
  Fn fn;
};

// The one implementation of CostFilter.
struct costFilterFunc final : CostFilter {
  using Fn = ReasonCode (*)(const CycleState&, const Request&, const Candidate&, const Cost&);
  constexpr costFilterFunc(std::string_view n, Fn f) : name(n), fn(f) {}
  std::optional<Rejection> FilterCost(const CycleState& state, const Request& req, const Candidate& c,
                                      const Cost& cost) const override;
  std::string_view Name() const override { return name; }

  std::string_view name;
  Fn fn;
};

// The filter chain in order (positions 0 to 17) and the cost filter chain
// (positions 18 and 19). Fixed data.
const std::array<filterFunc, 18>& FilterChain();
const std::array<costFilterFunc, 2>& CostFilterChain();
// Each filter's name to its position, built by init() from the two chains;
// empty before.
const std::map<std::string, int, std::less<>>& FilterPositions();

}  // namespace kelvo::sched
