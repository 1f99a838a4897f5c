/*
 * Decides whether one candidate may take one placement request, using two fixed tables of small
 * functions that return a reason code, empty for a pass. Table entries wrap their function and
 * turn a non-empty code into a Rejection under the entry's name. The functions read shared data
 * through CycleState, whose CustomerRate and Facts give nodes and pool nodes their own values and
 * send market offerings to the price book and snapshot. Snap and Book must be set, since they are
 * dereferenced unchecked; only Rel may be null. The cost table needs a finished Cost, and init()
 * must run before FilterPositions() is read.
 */
#include "internal/sched/chain.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace kelvo::sched {

namespace detail {
void initPathRanks();  // offering.cpp
}  // namespace detail

namespace {

// Serves both as the rate of a candidate whose quote failed and as the upper clamp in
// EstimateCeiling.
constexpr std::int64_t kMaxRate = std::numeric_limits<std::int64_t>::max();

// Node and pool-node facts are fixed: they run host VMs and take work.
const ProviderFacts kNodeFacts{.Runtime = std::string(kHostVM), .Lifecycle = std::string(kActive)};
// Static because Facts returns a reference to it when the snapshot has no entry for a provider.
const ProviderFacts kNoFacts{};

// Written only inside init's call_once and read without a lock afterwards. The transparent
// comparator lets a string_view be looked up without building a string.
std::map<std::string, int, std::less<>> positions;

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---- the filters, in chain order ---------------------------------------------

ReasonCode filterLifecycle(const CycleState& st, const Request&, const Candidate& c) {
  if (!c.IsMarket()) return {};
  const ProviderFacts& f = st.Facts(c);
  // Tested before the lifecycle, so a provider that is both paused and inactive reports the pause.
  if (f.Paused) return reason::kProviderPaused;
  // A provider missing from the snapshot has empty facts, so it is not active and is refused here
  // too.
  if (f.Lifecycle != kActive) return reason::kProviderCleanupOnly;
  return {};
}

ReasonCode filterExcluded(const CycleState&, const Request& req, const Candidate& c) {
  const OfferingKey& k = c.Key();
  for (const OfferingKey& x : req.Excluded) {
    if (x == k) return reason::kExcluded;
  }
  return {};
}

ReasonCode filterSelection(const CycleState&, const Request& req, const Candidate& c) {
  // A pool node is taken only from the pool asked for; no pool asked for
  // means none of them.
  if (const auto* p = c.as<PoolCandidate>(); p != nullptr && p->Pool != req.Prefs.Pool) {
    return reason::kNotSelected;
  }
  // An empty list sets no limit; otherwise the candidate's full offering name must be in it.
  if (!req.Prefs.Offerings.empty()) {
    thread_local std::string name;
    AppendOfferingName(c.Offer(), name);
    if (!contains(req.Prefs.Offerings, name)) return reason::kNotSelected;
  }
  return {};
}

// The candidate plays no part: a single busy volume refuses the request everywhere.
ReasonCode filterVolumeLease(const CycleState&, const Request& req, const Candidate&) {
  return req.BusyVolumes.empty() ? ReasonCode{} : reason::kVolumeBusy;
}

// Compares with the size of the whole host, and an exact fit passes. When several resources fall
// short, the code names the first in the order CPU, memory, disk.
ReasonCode filterResourceFit(const CycleState&, const Request& req, const Candidate& c) {
  const Shape& host = c.Offer().Host;
  if (req.Resources.MilliCPU > host.MilliCPU) return reason::kInsufficientCPU;
  if (req.Resources.MemoryBytes > host.MemoryBytes) return reason::kInsufficientMemory;
  if (req.Resources.DiskBytes > host.DiskBytes) return reason::kInsufficientDisk;
  return {};
}

ReasonCode filterAccelerator(const CycleState&, const Request& req, const Candidate& c) {
  const Offering& o = c.Offer();
  // The mismatch works both ways: a request without a GPU is refused on an offering that has one.
  if (!req.Resources.GPU) return o.GPUs >= 1 ? reason::kGPUMismatch : ReasonCode{};
  const GPURequest& g = *req.Resources.GPU;
  if (o.GPUs < 1) return reason::kMissingAccelerator;
  bool typeMatch = g.Types.empty();
  for (const std::string& t : g.Types) {
    // A family name matches only while Exact is false; an accelerator name matches either way.
    if (t == o.Accelerator || (!g.Exact && t == o.Family)) {
      typeMatch = true;
      break;
    }
  }
  if (!typeMatch) return reason::kGPUMismatch;
  if (o.GPUMemory < g.MinMemoryBytes) return reason::kGPUMismatch;
  // The count must be equal, not merely sufficient: a request for 2 is refused on an offering of
  // 4, and a count of 0 asks for exactly 1.
  if ((g.Count <= 0 ? 1 : g.Count) != o.GPUs) return reason::kGPUCountMismatch;
  if (g.Interconnect == kNVLink && o.Interconnect != kNVLink) return reason::kUnverifiedInterconnect;
  return {};
}

ReasonCode filterImageArch(const CycleState&, const Request& req, const Candidate& c) {
  const Offering& o = c.Offer();
  // Refuses only on a known conflict: if either side lists no architectures, the candidate passes.
  // Otherwise one shared architecture is enough.
  if (!req.Resources.GPU || req.Image.CUDAArchs.empty() || o.AcceptsArchs.empty()) return {};
  for (const std::string& a : req.Image.CUDAArchs) {
    if (contains(o.AcceptsArchs, a)) return {};
  }
  return reason::kImageGPUIncompatible;
}

// A host VM puts no demands on the image, while the native and container runtimes do. A runtime
// that is none of these, such as that of empty facts, is refused only when the request needs a
// host VM.
ReasonCode filterRuntimeContract(const CycleState& st, const Request& req, const Candidate& c) {
  const RuntimeContract& runtime = st.Facts(c).Runtime;
  if (req.Needs.HostVM && runtime != kHostVM) return reason::kRuntimeContractMismatch;
  if (runtime == kNativeImage && !req.Image.NativeCompatible) return reason::kRuntimeContractMismatch;
  if (runtime == kProviderContainer) {
    if (req.Image.NoShell) return reason::kRuntimeContractMismatch;
    if (!req.Image.RunsAsRoot) return reason::kImageUserNotRoot;
  }
  return {};
}

// Nodes and pool nodes carry their own flag. Without it they reach the last line, where Facts
// gives them the fixed node facts with GVisor false, so they are refused.
ReasonCode filterExecutor(const CycleState& st, const Request& req, const Candidate& c) {
  if (!req.Needs.GVisor) return {};
  if (const auto* n = c.as<NodeCandidate>(); n != nullptr && n->GVisor) return {};
  if (const auto* p = c.as<PoolCandidate>(); p != nullptr && p->GVisor) return {};
  return st.Facts(c).GVisor ? ReasonCode{} : reason::kGVisorUnavailable;
}

ReasonCode filterResidency(const CycleState&, const Request& req, const Candidate& c) {
  if (req.Prefs.Regions.empty()) return {};
  // "unknown" never satisfies a region list, even one that names it.
  const std::string& rc = c.Offer().RegionClass;
  if (rc == "unknown" || !contains(req.Prefs.Regions, rc)) return reason::kRegionMismatch;
  return {};
}

ReasonCode filterCapacityClass(const CycleState&, const Request& req, const Candidate& c) {
  // Pool nodes are exempt from the Community preference, because filterSelection already ties them
  // to the pool the request names.
  if (c.Key().CapacityClass == kCommunity && c.as<PoolCandidate>() == nullptr && !req.Prefs.Community) {
    return reason::kCommunityNotAllowed;
  }
  return {};
}

ReasonCode filterInterruptible(const CycleState&, const Request& req, const Candidate& c) {
  const Interruptible& want = req.Prefs.Interruptible;
  // Any preference other than the two admitting values, including an unset one, refuses
  // interruptible capacity. Other capacity passes even when interruptible is preferred.
  if (c.Key().CapacityType == kInterruptible && want != kAllow && want != kPrefer) {
    return reason::kInterruptibleNotAllowed;
  }
  return {};
}

ReasonCode filterDedicated(const CycleState&, const Request& req, const Candidate& c) {
  if (const auto* n = c.as<NodeCandidate>(); n != nullptr && n->Shared && req.Prefs.Dedicated) {
    return reason::kSharedNodeNotAllowed;
  }
  return {};
}

ReasonCode filterFreshness(const CycleState& st, const Request&, const Candidate& c) {
  if (!c.IsMarket()) return {};
  return CheckFreshness(*st.Snap, c.Offer(), st.Now, st.Profile.Policy);
}

// A provider without a health entry counts as 1, so missing statistics refuse it only if the floor
// is above 1.
ReasonCode filterHealth(const CycleState& st, const Request&, const Candidate& c) {
  if (!c.IsMarket()) return {};
  // A NaN health compares false and so passes, as the platform's rule does.
  return HealthOf(st.Rel.get(), c.Key().Provider) < st.Profile.Policy.HealthFloor ? reason::kProviderUnhealthy
                                                                                   : ReasonCode{};
}

// Refuses when either price cannot be found, so a failed quote is reported here as a missing list
// price. A quote equal to the list rate passes.
ReasonCode filterListPrice(const CycleState& st, const Request&, const Candidate& c) {
  if (!c.IsMarket()) return {};
  auto list = ListRate(*st.Book, c.Offer());
  if (!list) return reason::kNoListPrice;
  auto quote = st.Book->Quote(c.Offer());
  if (!quote) return reason::kNoListPrice;
  return *quote > *list ? reason::kAboveListPrice : ReasonCode{};
}

ReasonCode filterMaxRate(const CycleState& st, const Request& req, const Candidate& c) {
  if (!req.Prefs.MaxRate) return {};
  return st.CustomerRate(c) > *req.Prefs.MaxRate ? reason::kAboveMaxRate : ReasonCode{};
}

ReasonCode filterEstimateCeiling(const CycleState& st, const Request& req, const Candidate& c) {
  const Prefs& p = req.Prefs;
  if (p.MaxRate) return {};  // the MaxRate filter applies instead
  money::MicrosPerHour ceiling;
  // An explicit ceiling wins over IfMatchRate and is used as given, without the policy's margin.
  if (p.RateCeiling) {
    ceiling = *p.RateCeiling;
  } else if (p.IfMatchRate) {
    ceiling = EstimateCeiling(*p.IfMatchRate, st.Profile.Policy.EstimateCeilingBps);
  } else {
    return {};
  }
  return st.CustomerRate(c) > ceiling ? reason::kPriceAboveEstimate : ReasonCode{};
}

ReasonCode filterBudget(const CycleState&, const Request& req, const Candidate&, const Cost& cost) {
  if (!req.Remaining) return {};
  // While the cost is unknown only the minimum has to fit. A need equal to the remaining budget
  // passes.
  const money::Micros need = cost.Known ? cost.Expected : cost.Minimum;
  return *req.Remaining < need ? reason::kExceedsRemainingBudget : ReasonCode{};
}

// Judges by the 90th percentile, not the typical time: at 12:00 with a TTRP90 of 90 minutes, a
// deadline of 13:30 passes and 13:29 is missed. An unknown cost cannot fail.
ReasonCode filterDeadline(const CycleState& st, const Request& req, const Candidate&, const Cost& cost) {
  if (!req.Prefs.CompleteBy || !cost.Known) return {};
  return st.Now.Add(cost.TTRP90) > *req.Prefs.CompleteBy ? reason::kMissesDeadline : ReasonCode{};
}

// The order is data: init() numbers the entries by it, so an insertion shifts every later
// position, those of the cost filters included. The array size is repeated in the header and must
// change with it.
const std::array<filterFunc, 18> kChain{{
    {"ProviderLifecycle", filterLifecycle},
    {"Excluded", filterExcluded},
    {"Selection", filterSelection},
    {"VolumeLease", filterVolumeLease},
    {"ResourceFit", filterResourceFit},
    {"Accelerator", filterAccelerator},
    {"ImageArch", filterImageArch},
    {"RuntimeContract", filterRuntimeContract},
    {"Executor", filterExecutor},
    {"Residency", filterResidency},
    {"CapacityClass", filterCapacityClass},
    {"Interruptible", filterInterruptible},
    {"Dedicated", filterDedicated},
    {"Freshness", filterFreshness},
    {"Health", filterHealth},
    {"ListPrice", filterListPrice},
    {"MaxRate", filterMaxRate},
    {"EstimateCeiling", filterEstimateCeiling},
}};

const std::array<costFilterFunc, 2> kCostChain{{
    {"Budget", filterBudget},
    {"Deadline", filterDeadline},
}};

// The strings are built only for a refusal, so a pass allocates nothing here.
std::optional<Rejection> rejection(std::string_view filter, ReasonCode code) {
  if (code.empty()) return std::nullopt;
  return Rejection{std::string(filter), std::string(code)};
}

}  // namespace

void init() {
  static std::once_flag once;
  // Repeated or concurrent calls wait for the first to finish and then do nothing.
  std::call_once(once, [] {
    detail::initPathRanks();
    int pos = 0;
    // The counter runs on into the second loop, giving Budget 18 and Deadline 19. Names must be
    // unique across both tables, as emplace would keep the first position of a duplicate.
    for (const auto& f : kChain) positions.emplace(std::string(f.Name()), pos++);
    for (const auto& f : kCostChain) positions.emplace(std::string(f.Name()), pos++);
  });
}

const std::array<filterFunc, 18>& FilterChain() { return kChain; }
const std::array<costFilterFunc, 2>& CostFilterChain() { return kCostChain; }
const std::map<std::string, int, std::less<>>& FilterPositions() { return positions; }

std::optional<Rejection> filterFunc::Apply(const CycleState& state, const Request& req, const Candidate& c) const {
  return rejection(name, fn(state, req, c));
}

std::optional<Rejection> costFilterFunc::FilterCost(const CycleState& state, const Request& req, const Candidate& c,
                                                    const Cost& cost) const {
  return rejection(name, fn(state, req, c, cost));
}

// The argument decides, not the Known field, so a caller can measure several candidates alike.
// With Expected 500000 and Rate 3000000, true gives 500000 and false gives 3000000, the price of
// one hour.
money::Micros Cost::Basis(bool known) const { return known ? Expected : money::Micros{Rate.v}; }

money::MicrosPerHour CycleState::CustomerRate(const Candidate& c) const {
  if (const auto* w = c.as<WarmCandidate>()) return w->CustomerRate;
  if (const auto* n = c.as<NodeCandidate>()) return n->CustomerRate;
  if (const auto* p = c.as<PoolCandidate>()) return p->CustomerRate;
  auto quote = Book->Quote(c.Offer());
  return quote ? *quote : money::MicrosPerHour{kMaxRate};
}

// The reference points to a static or into the snapshot, so it must not outlive the CycleState's
// hold on Snap.
const ProviderFacts& CycleState::Facts(const Candidate& c) const {
  if (c.as<NodeCandidate>() != nullptr || c.as<PoolCandidate>() != nullptr) return kNodeFacts;
  auto it = Snap->Providers.find(c.Key().Provider);
  return it == Snap->Providers.end() ? kNoFacts : it->second;
}

sched::Stats CycleState::Stats(const Candidate& c) const {
  return For(Rel.get(), c.Key(), Profile.Policy.DefaultStats());
}

// Two ages count: the price ages from the observation alone, availability from the later of
// observation and last successful poll. With validities of 60 and 10 minutes, an offering observed
// at 12:00 and polled at 12:25 is fresh at 12:30; without the poll it is stale.
ReasonCode CheckFreshness(const Snapshot& snap, const Offering& o, const wire::Time& now, const Policy& policy) {
  if (now > o.ObservedAt.Add(policy.PriceValidity)) return reason::kStaleObservation;
  wire::Time lastSign = o.ObservedAt;
  {
    thread_local std::string key;
    // The buffer keeps its text between calls, so it must be emptied before the key is joined in
    // the form Snapshot's Freshness map uses.
    key.clear();
    key += o.Ref.Provider;
    key += '/';
    key += o.Ref.Account;
    // A missing entry is an account never polled: only the observation counts.
    if (auto it = snap.Freshness.find(key); it != snap.Freshness.end()) {
      lastSign = std::max(lastSign, it->second.LastSuccessfulPoll);
    }
  }
  if (now > lastSign.Add(policy.AvailValidity)) return reason::kStaleObservation;
  // With an unknown basis a count of zero proves nothing, so the offering still passes.
  if (o.Available > 0 || o.Basis == kBasisUnknown) return {};
  return reason::kUnavailable;
}

std::optional<money::MicrosPerHour> ListRate(const Pricebook& book, const Offering& o) {
  // The same threshold as in filterAccelerator separates GPU offerings from CPU-only ones. An
  // empty result makes filterListPrice refuse.
  if (o.GPUs >= 1) return book.ListRate(o.Accelerator, o.GPUs);
  return book.CPUListRate(PricebookShape(o.Host.MilliCPU, o.Host.MemoryBytes, o.Host.DiskBytes));
}

money::MicrosPerHour EstimateCeiling(money::MicrosPerHour ifMatch, std::int64_t bps) {
  // The product of a 64-bit rate and a factor just above 64 bits fits 128
  // bits; the platform's 64-bit product would wrap for large values.
  using i128 = __int128;
  // Widening 10000 first keeps the sum from overflowing when bps is near the 64-bit limit.
  const i128 product = static_cast<i128>(ifMatch.v) * (i128{10000} + bps);
  // Division truncates, so a positive remainder needs one more: 1001 at 500 bps gives 10510500,
  // then 1051, then 1052. For -1001 the result stays -1051, already the ceiling.
  i128 q = product / 10000;
  if (product > 0 && product % 10000 != 0) ++q;  // toward zero already rounds a negative product up
  if (q > kMaxRate) return {kMaxRate};
  if (q < std::numeric_limits<std::int64_t>::min()) return {std::numeric_limits<std::int64_t>::min()};
  return {static_cast<std::int64_t>(q)};
}

}  // namespace kelvo::sched
