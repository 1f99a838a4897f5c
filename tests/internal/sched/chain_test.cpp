/*
 * Checks the rules that decide whether a scheduling candidate is accepted, by running them against
 * a small in-memory world. World builds a request, a policy, a snapshot, a price book and four
 * kinds of candidate that pass the whole chain. A table case then edits one fresh World, state()
 * packs it into a CycleState, and the filter's result is compared with a reason code, where an
 * empty code means pass. Filters are found by name through the position table, which init() must
 * have prepared. Rules that look at a Cost form a second chain with its own runner, and the last
 * tests cover rounding and the CycleState lookups directly.
 */
#include "internal/sched/chain.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>


namespace kelvo::sched {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The shift starts from a 64-bit one, so products such as 8000 * kGiB are computed in 64 bits and
// do not overflow an int.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// Doubles as the value that rate arithmetic saturates at and as the rate of an offering whose
// quote fails.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A price book of fixed rates; `quote` none makes Quote fail.
struct FakeBook : Pricebook {
  std::map<std::string, money::MicrosPerHour> cpu;
  std::map<std::pair<std::string, std::int64_t>, money::MicrosPerHour> gpu;
  // 100 lies below the list rate of 200 that World enters and above the 90, 80 and 70 of the other
  // candidate kinds, so a wrong rate source shows up in the result.
  std::optional<money::MicrosPerHour> quote = money::MicrosPerHour{100};

  std::optional<money::MicrosPerHour> CPUListRate(std::string_view shape) const override {
    auto it = cpu.find(std::string(shape));
    return it == cpu.end() ? std::nullopt : std::optional(it->second);
  }
  // Accelerator and GPU count form one key, with no scaling between counts: an entry for {"H100",
  // 8} gives nothing for {"H100", 4}.
  std::optional<money::MicrosPerHour> ListRate(std::string_view accel, std::int64_t gpus) const override {
    auto it = gpu.find({std::string(accel), gpus});
    return it == gpu.end() ? std::nullopt : std::optional(it->second);
  }
  // The offering is ignored, so each market offering gets the same rate and a case sets the price
  // by changing `quote` alone.
  Result<money::MicrosPerHour> Quote(const Offering&) const override {
    if (!quote) return fail(newError("no quote"));
    return *quote;
  }
  std::string Version() const override { return "test"; }
};

// One world in which every candidate passes every filter; each case changes
// what its rule looks at.
struct World {
  // A fixed instant instead of the clock, so that cases one nanosecond apart give the same result
  // on each run.
  wire::Time now = wire::Time::Unix(1767225600);
  // Held by shared pointer, as is the book: a CycleState built earlier still sees later edits to
  // the object behind it.
  std::shared_ptr<Snapshot> snap = std::make_shared<Snapshot>();
  // Starts null, meaning no statistics at all, which Health accepts.
  std::shared_ptr<Reliability> rel;
  std::shared_ptr<FakeBook> book = std::make_shared<FakeBook>();
  Policy policy;
  Request req;
  Offering market;
  WarmCandidate warm;
  NodeCandidate node;
  PoolCandidate pool;
  Cost cost;

  // The market offering is completed before it is copied into the warm, node and pool candidates.
  // From then on the four are independent, so editing `market` does not change the others; use
  // offers() for a change that must reach each kind.
  World() {
    market.Ref = {"aws", "acct", "p5", "us-east-1", "OnDemand", "Standard"};
    market.Accelerator = "H100";
    market.Family = "Hopper";
    market.Slug = "h100";
    market.GPUs = 8;
    market.GPUMemory = 80 * kGiB;
    // 192 CPUs in thousandths, then memory and disk in bytes. ResourceFit repeats these numbers as
    // its limits, so change both together.
    market.Host = {192'000, 2048 * kGiB, 8000 * kGiB};
    market.RegionClass = "us";
    market.Available = 3;
    market.Basis = "Exact";
    // One minute old, inside both the 10-minute price validity and the 5-minute availability
    // validity set below.
    market.ObservedAt = now.Add(-minutes(1));
    warm.Offering = market;
    warm.CustomerRate = {90};
    node.Offering = market;
    node.CustomerRate = {80};
    pool.Offering = market;
    pool.Pool = "p1";
    pool.CustomerRate = {70};

    snap->Providers["aws"] = ProviderFacts{.Runtime = "HostVM", .Lifecycle = "Active"};
    // Keyed by provider and account, which must match the first two fields of market.Ref or the
    // poll is not found.
    snap->Freshness["aws/acct"] = Freshness{"OK", now, now};
    book->gpu[{"H100", 8}] = {200};
    policy.PriceValidity = minutes(10);
    policy.AvailValidity = minutes(5);
    policy.HealthFloor = 0.5;
    // Basis points: 500 is 5 percent, so an estimate of 100 allows a rate of up to 105.
    policy.EstimateCeilingBps = 500;

    req.Resources.GPU = GPURequest{.Types = {"H100"}, .Count = 8};
    req.Resources.MilliCPU = 1000;
    req.Resources.MemoryBytes = kGiB;
    req.Resources.DiskBytes = kGiB;
    // Has no effect under the HostVM runtime above, but lets a case switch to a container runtime
    // without also failing the root check.
    req.Image.RunsAsRoot = true;
    // Selection refuses a pool candidate unless its pool is the one asked for, so the baseline
    // must name it.
    req.Prefs.Pool = "p1";
  }

  // The time, the policy and the `rel` pointer are copied at this moment, so edits to those must
  // come before the call. Snapshot and book are shared with the World and stay live.
  CycleState state() const {
    CycleState st;
    st.Now = now;
    st.Snap = snap;
    st.Rel = rel;
    st.Book = book;
    st.Profile.Policy = policy;
    return st;
  }

  // A Candidate refers to the member it is made from and does not copy it, so the World has to
  // outlive the result. Letters other than W, N and P give the market offering.
  Candidate candidate(char which) const {
    switch (which) {
      case 'W': return warm;
      case 'N': return node;
      case 'P': return pool;
      default: return market;
    }
  }
  // Applies an edit to the offering of every candidate kind.
  void offers(const std::function<void(Offering&)>& f) {
    for (Offering* o : {&market, &warm.Offering, &node.Offering, &pool.Offering}) f(*o);
  }
};

// A null `edit` leaves the baseline World as it is, and an empty `want` expects the candidate to
// pass.
struct Case {
  const char* name;
  char which;  // 'M'arket, 'W'arm, 'N'ode, 'P'ool
  std::function<void(World&)> edit;
  ReasonCode want;
};

// Calls init() itself so that each test can run alone or in any order. The name must exist,
// because the lookup result is used without a check. Names of cost filters do not belong here:
// their positions start at 18, past the end of this chain, and at() throws.
const filterFunc& filterNamed(std::string_view name) {
  init();
  return FilterChain().at(static_cast<std::size_t>(FilterPositions().find(name)->second));
}

void runTable(std::string_view filter, const std::vector<Case>& cases) {
  const filterFunc& f = filterNamed(filter);
  // Proves that the position table and the chain agree before any case runs; otherwise the table
  // would exercise a different rule. A failure leaves this helper, not the calling test.
  ASSERT_EQ(f.Name(), filter);
  for (const auto& c : cases) {
    // Built anew for each case, so edits cannot leak from one case to the next.
    World w;
    // Calling an empty std::function throws, hence the check for cases without an edit.
    if (c.edit) c.edit(w);
    // Has to follow the edit, since replacing `w.rel` or changing the policy afterwards would not
    // reach the state.
    CycleState st = w.state();
    // Calls the bare rule instead of Apply, because the rule returns a plain code that can be
    // compared with the table, "" included.
    EXPECT_EQ(f.fn(st, w.req, w.candidate(c.which)), c.want) << filter << ": " << c.name;
  }
}

// Counterpart of runTable for rules that also take a Cost. Positions number both chains in one
// sequence, so the 18 filters of the first chain are subtracted: Budget at 18 becomes index 0 and
// Deadline at 19 becomes index 1.
void runCostTable(std::string_view filter, const std::vector<Case>& cases) {
  init();
  const costFilterFunc& f =
      CostFilterChain().at(static_cast<std::size_t>(FilterPositions().find(filter)->second - 18));
  ASSERT_EQ(f.Name(), filter);
  for (const auto& c : cases) {
    World w;
    if (c.edit) c.edit(w);
    CycleState st = w.state();
    EXPECT_EQ(f.fn(st, w.req, w.candidate(c.which), w.cost), c.want) << filter << ": " << c.name;
  }
}

// Pins the order as well as the names, since the order decides which reason is reported when
// several rules would refuse. Adding a filter before Budget also shifts the 18 used in
// runCostTable.
TEST(Chain, PositionsAndNames) {
  init();
  const std::vector<std::string> names = {
      "ProviderLifecycle", "Excluded", "Selection", "VolumeLease", "ResourceFit", "Accelerator", "ImageArch",
      "RuntimeContract", "Executor", "Residency", "CapacityClass", "Interruptible", "Dedicated", "Freshness",
      "Health", "ListPrice", "MaxRate", "EstimateCeiling", "Budget", "Deadline"};
  std::vector<std::string> chain;
  // Both chains are joined in the order in which positions are numbered, ordinary filters first
  // and cost filters after them.
  for (const auto& f : FilterChain()) chain.emplace_back(f.Name());
  for (const auto& f : CostFilterChain()) chain.emplace_back(f.Name());
  EXPECT_EQ(chain, names);
  // The size check rules out extra entries, which looking up the expected names one by one would
  // not reveal.
  ASSERT_EQ(FilterPositions().size(), 20u);
  for (std::size_t i = 0; i < names.size(); i++) EXPECT_EQ(FilterPositions().at(names[i]), static_cast<int>(i));
}

// Guards the assumption behind the tables: if the unedited World already failed a rule, a refusal
// there could not be put down to the case's edit.
TEST(Chain, BaselinePassesEverywhere) {
  World w;
  // A known cost, a budget and a deadline make the two cost filters really compare values, instead
  // of passing because nothing was asked.
  w.cost.Known = true;
  w.req.Remaining = money::Micros{1000};
  w.req.Prefs.CompleteBy = w.now.Add(minutes(60));
  CycleState st = w.state();
  for (char which : {'M', 'W', 'N', 'P'}) {
    for (const auto& f : FilterChain()) EXPECT_EQ(f.Apply(st, w.req, w.candidate(which)), std::nullopt) << f.Name();
    for (const auto& f : CostFilterChain()) {
      EXPECT_EQ(f.FilterCost(st, w.req, w.candidate(which), w.cost), std::nullopt) << f.Name();
    }
  }
}

// Apply and FilterCost turn a bare code into a Rejection that also carries the filter's name. The
// codes are spelled out as text here, so changing the value of a constant is noticed.
TEST(Chain, RejectionNamesFilterAndCode) {
  World w;
  w.req.BusyVolumes = {"data"};
  w.cost.Known = false;
  // With the cost unknown, Budget compares the minimum: 10 is above the remaining 9, so it
  // refuses.
  w.cost.Minimum = {10};
  w.req.Remaining = money::Micros{9};
  CycleState st = w.state();
  EXPECT_EQ(filterNamed("VolumeLease").Apply(st, w.req, w.market), (Rejection{"VolumeLease", "VolumeBusy"}));
  // Indexes the cost chain directly, relying on filterNamed above having called init().
  EXPECT_EQ(CostFilterChain()[0].FilterCost(st, w.req, w.market, w.cost),
            (Rejection{"Budget", "ExceedsRemainingBudget"}));
}

// A provider missing from the snapshot is treated like one that is not active. Node and pool
// candidates pass whatever the snapshot says, because their facts are fixed, and warm candidates
// pass because the rule concerns market offerings.
TEST(Filter, ProviderLifecycle) {
  runTable("ProviderLifecycle", {
      {"active", 'M', nullptr, ""},
      {"no facts for the provider", 'M', [](World& w) { w.snap->Providers.clear(); }, reason::kProviderCleanupOnly},
      {"not active", 'M', [](World& w) { w.snap->Providers["aws"].Lifecycle = "Draining"; }, reason::kProviderCleanupOnly},
      {"paused wins", 'M', [](World& w) {
         // Both conditions hold, so the expected code shows that the pause is reported ahead of
         // the lifecycle.
         w.snap->Providers["aws"].Lifecycle = "Draining";
         w.snap->Providers["aws"].Paused = true;
       }, reason::kProviderPaused},
      {"node facts are fixed", 'N', [](World& w) { w.snap->Providers.clear(); }, ""},
      {"pool facts are fixed", 'P', [](World& w) { w.snap->Providers["aws"].Paused = true; }, ""},
      {"warm is not a market offering", 'W', [](World& w) { w.snap->Providers.clear(); }, ""},
  });
}

// An exclusion matches on the full offering key, and it also reaches candidates that merely sit on
// such an offering, as the node case shows.
TEST(Filter, Excluded) {
  runTable("Excluded", {
      {"listed", 'M', [](World& w) { w.req.Excluded = {{"gcp"}, w.market.Ref}; }, reason::kExcluded},
      {"one field differs", 'M', [](World& w) {
         // Differs from the market key in the capacity class alone, which is enough for the
         // exclusion not to apply.
         OfferingKey k = w.market.Ref;
         k.CapacityClass = "Community";
         w.req.Excluded = {k};
       }, ""},
      {"a node on an excluded offering", 'N', [](World& w) { w.req.Excluded = {w.node.Offering.Ref}; },
       reason::kExcluded},
  });
}

// Requested names are compared with the generated offering name: slug h100, 8 GPUs and region
// class us give "h100-x8-us". The pool condition applies to pool candidates and is separate from
// the name condition, so both have to hold.
TEST(Filter, Selection) {
  runTable("Selection", {
      {"the pool asked for", 'P', nullptr, ""},
      {"another pool", 'P', [](World& w) { w.req.Prefs.Pool = "p2"; }, reason::kNotSelected},
      {"no pool asked for", 'P', [](World& w) { w.req.Prefs.Pool = ""; }, reason::kNotSelected},
      {"nodes ignore the pool", 'N', [](World& w) { w.req.Prefs.Pool = ""; }, ""},
      {"named offering", 'M', [](World& w) { w.req.Prefs.Offerings = {"a100-x8-us", "h100-x8-us"}; }, ""},
      {"offering not named", 'M', [](World& w) { w.req.Prefs.Offerings = {"h100-x8-eu"}; }, reason::kNotSelected},
      {"named but other pool", 'P', [](World& w) {
         // The name matches but the pool does not, showing that naming an offering does not
         // override the pool.
         w.req.Prefs.Offerings = {"h100-x8-us"};
         w.req.Prefs.Pool = "p2";
       }, reason::kNotSelected},
      {"named interruptible", 'W', [](World& w) {
         // Interruptible capacity adds "-int" to the name, so the request has to carry the suffix
         // too.
         w.warm.Offering.Ref.CapacityType = "Interruptible";
         w.req.Prefs.Offerings = {"h100-x8-us-int"};
       }, ""},
  });
}

TEST(Filter, VolumeLease) {
  // A single busy volume is enough to refuse. The rule looks at the request, so market, node and
  // pool candidates get the same answer.
  auto busy = [](World& w) { w.req.BusyVolumes = {"data"}; };
  runTable("VolumeLease", {
      {"none busy", 'M', nullptr, ""},
      {"busy, market", 'M', busy, reason::kVolumeBusy},
      {"busy, node", 'N', busy, reason::kVolumeBusy},
      {"busy, pool", 'P', busy, reason::kVolumeBusy},
  });
}

// Limits are inclusive: a request equal to the host fits, and one unit more in any dimension is
// refused with the code of that dimension.
TEST(Filter, ResourceFit) {
  runTable("ResourceFit", {
      {"everything equal to the host", 'M', [](World& w) {
         w.req.Resources.MilliCPU = 192'000;
         w.req.Resources.MemoryBytes = 2048 * kGiB;
         w.req.Resources.DiskBytes = 8000 * kGiB;
       }, ""},
      {"one milli-CPU more", 'M', [](World& w) { w.req.Resources.MilliCPU = 192'001; }, reason::kInsufficientCPU},
      {"one byte of memory more", 'N', [](World& w) { w.req.Resources.MemoryBytes = 2048 * kGiB + 1; },
       reason::kInsufficientMemory},
      {"one byte of disk more", 'P', [](World& w) { w.req.Resources.DiskBytes = 8000 * kGiB + 1; },
       reason::kInsufficientDisk},
      {"CPU is checked first", 'M', [](World& w) {
         // CPU and memory are both too large, so the expected code fixes which of the two is
         // tested first.
         w.req.Resources.MilliCPU = 200'000;
         w.req.Resources.MemoryBytes = 4096 * kGiB;
       }, reason::kInsufficientCPU},
  });
}

TEST(Filter, Accelerator) {
  // Goes through offers() because it is used for a node as well as for the market offering;
  // setting `market.GPUs` alone would leave the node with 8.
  auto cpuOnly = [](World& w) { w.offers([](Offering& o) { o.GPUs = 0; }); };
  runTable("Accelerator", {
      {"no GPU asked, GPU offering", 'M', [](World& w) { w.req.Resources.GPU.reset(); }, reason::kGPUMismatch},
      {"no GPU asked, CPU offering", 'N', [&](World& w) {
         // Without a GPU request, an offering must have no GPUs either; the case before this one
         // shows a GPU offering being refused.
         w.req.Resources.GPU.reset();
         cpuOnly(w);
       }, ""},
      {"GPU asked, CPU offering", 'M', cpuOnly, reason::kMissingAccelerator},
      {"any type", 'M', [](World& w) { w.req.Resources.GPU->Types.clear(); }, ""},
      {"family, not exact", 'M', [](World& w) { w.req.Resources.GPU->Types = {"Hopper"}; }, ""},
      {"family, exact", 'M', [](World& w) {
         // A type may name the accelerator or its family, but with Exact the family no longer
         // counts, so "Hopper" fails where "H100" passes. Matching respects case: "h100" in a
         // later case does not match, though it is the offering's slug.
         w.req.Resources.GPU->Types = {"Hopper"};
         w.req.Resources.GPU->Exact = true;
       }, reason::kGPUMismatch},
      {"accelerator, exact", 'M', [](World& w) { w.req.Resources.GPU->Exact = true; }, ""},
      {"other type", 'M', [](World& w) { w.req.Resources.GPU->Types = {"A100", "h100"}; }, reason::kGPUMismatch},
      {"memory equal", 'M', [](World& w) { w.req.Resources.GPU->MinMemoryBytes = 80 * kGiB; }, ""},
      {"memory one byte short", 'M', [](World& w) { w.req.Resources.GPU->MinMemoryBytes = 80 * kGiB + 1; },
       reason::kGPUMismatch},
      {"count differs", 'M', [](World& w) { w.req.Resources.GPU->Count = 4; }, reason::kGPUCountMismatch},
      {"count 0 means 1", 'M', [](World& w) { w.req.Resources.GPU->Count = 0; }, reason::kGPUCountMismatch},
      {"count 0 on one GPU", 'M', [](World& w) {
         // Zero is read as one GPU. The case above therefore fails against 8 GPUs, while this one
         // passes once the offering has 1.
         w.req.Resources.GPU->Count = 0;
         w.market.GPUs = 1;
       }, ""},
      {"negative count on one GPU", 'M', [](World& w) {
         // A negative count is likewise read as one, so -3 matches a single GPU.
         w.req.Resources.GPU->Count = -3;
         w.market.GPUs = 1;
       }, ""},
      {"NVLink asked, none", 'M', [](World& w) { w.req.Resources.GPU->Interconnect = "NVLink"; },
       reason::kUnverifiedInterconnect},
      {"NVLink asked, NVLink", 'M', [](World& w) {
         // NVLink is the one interconnect tested as a requirement; asking for "PCIe" passes
         // although the offering states none.
         w.req.Resources.GPU->Interconnect = "NVLink";
         w.market.Interconnect = "NVLink";
       }, ""},
      {"other interconnects place no condition", 'M', [](World& w) { w.req.Resources.GPU->Interconnect = "PCIe"; }, ""},
  });
}

// One architecture in common is enough. An empty list on either side means unknown and passes, so
// a refusal needs two non-empty lists without overlap.
TEST(Filter, ImageArch) {
  runTable("ImageArch", {
      {"an architecture accepted", 'M', [](World& w) {
         w.req.Image.CUDAArchs = {"sm_80", "sm_90"};
         w.market.AcceptsArchs = {"sm_90"};
       }, ""},
      {"none accepted", 'M', [](World& w) {
         w.req.Image.CUDAArchs = {"sm_70"};
         w.market.AcceptsArchs = {"sm_80", "sm_90"};
       }, reason::kImageGPUIncompatible},
      {"offering lists none", 'M', [](World& w) { w.req.Image.CUDAArchs = {"sm_70"}; }, ""},
      {"image lists none", 'M', [](World& w) { w.market.AcceptsArchs = {"sm_90"}; }, ""},
      {"no GPU asked", 'N', [](World& w) {
         // The two lists do not overlap, yet the node passes, because the rule is skipped when no
         // GPU is requested.
         w.req.Resources.GPU.reset();
         w.req.Image.CUDAArchs = {"sm_70"};
         w.node.Offering.AcceptsArchs = {"sm_90"};
       }, ""},
  });
}

TEST(Filter, RuntimeContract) {
  // Returns an edit for use in the table. The text is captured by value because the returned
  // function outlives the parameter.
  auto runtime = [](std::string r) { return [r](World& w) { w.snap->Providers["aws"].Runtime = r; }; };
  runTable("RuntimeContract", {
      {"host VM needed, container runtime", 'M', [&](World& w) {
         runtime("ProviderContainer")(w);
         w.req.Needs.HostVM = true;
       }, reason::kRuntimeContractMismatch},
      {"host VM needed, unknown provider", 'M', [](World& w) {
         // With no entry, the facts come back empty; an empty runtime is not "HostVM", so the need
         // is unmet.
         w.snap->Providers.clear();
         w.req.Needs.HostVM = true;
       }, reason::kRuntimeContractMismatch},
      {"host VM needed on a node", 'N', [&](World& w) {
         // The node passes although its provider now runs containers: nodes have fixed facts with
         // a HostVM runtime and do not consult the snapshot.
         runtime("ProviderContainer")(w);
         w.req.Needs.HostVM = true;
       }, ""},
      {"native image, not compatible", 'M', runtime("NativeImage"), reason::kRuntimeContractMismatch},
      {"native image, compatible", 'M', [&](World& w) {
         runtime("NativeImage")(w);
         w.req.Image.NativeCompatible = true;
       }, ""},
      {"warm uses the snapshot's facts", 'W', runtime("NativeImage"), reason::kRuntimeContractMismatch},
      {"container without a shell comes first", 'M', [&](World& w) {
         // The image has no shell and does not run as root. Getting the contract code instead of
         // the user code shows that the shell is tested first.
         runtime("ProviderContainer")(w);
         w.req.Image.NoShell = true;
         w.req.Image.RunsAsRoot = false;
       }, reason::kRuntimeContractMismatch},
      {"container, not root", 'M', [&](World& w) {
         runtime("ProviderContainer")(w);
         w.req.Image.RunsAsRoot = false;
       }, reason::kImageUserNotRoot},
      {"container, root with a shell", 'M', runtime("ProviderContainer"), ""},
  });
}

// Where the answer comes from depends on the kind: market and warm candidates use the provider's
// flag, while node and pool candidates use their own.
TEST(Filter, Executor) {
  auto gvisor = [](World& w) { w.req.Needs.GVisor = true; };
  // Sets the need together with the provider's flag, so the same edit passes for market and warm
  // and fails for node and pool.
  auto providerGVisor = [](World& w) {
    w.req.Needs.GVisor = true;
    w.snap->Providers["aws"].GVisor = true;
  };
  runTable("Executor", {
      {"not needed", 'M', nullptr, ""},
      {"market without it", 'M', gvisor, reason::kGVisorUnavailable},
      {"market whose provider has it", 'M', providerGVisor, ""},
      {"warm whose provider has it", 'W', providerGVisor, ""},
      {"node with it", 'N', [&](World& w) {
         gvisor(w);
         w.node.GVisor = true;
       }, ""},
      {"node facts ignore the provider", 'N', providerGVisor, reason::kGVisorUnavailable},
      {"pool node with it", 'P', [&](World& w) {
         gvisor(w);
         w.pool.GVisor = true;
       }, ""},
      {"pool node without it", 'P', providerGVisor, reason::kGVisorUnavailable},
  });
}

TEST(Filter, Residency) {
  runTable("Residency", {
      {"no regions asked", 'M', [](World& w) { w.market.RegionClass = "unknown"; }, ""},
      {"listed", 'M', [](World& w) { w.req.Prefs.Regions = {"eu", "us"}; }, ""},
      {"not listed", 'N', [](World& w) { w.req.Prefs.Regions = {"eu"}; }, reason::kRegionMismatch},
      {"unknown even when listed", 'M', [](World& w) {
         // Listing "unknown" does not help: a region class of "unknown" satisfies no region
         // request, though it passes when no regions are asked for.
         w.req.Prefs.Regions = {"unknown"};
         w.market.RegionClass = "unknown";
       }, reason::kRegionMismatch},
  });
}

TEST(Filter, CapacityClass) {
  // Changes each candidate kind, so the pool case really sits on community capacity and passes by
  // exemption, not because its offering was left untouched.
  auto community = [](World& w) { w.offers([](Offering& o) { o.Ref.CapacityClass = "Community"; }); };
  runTable("CapacityClass", {
      {"community not allowed", 'M', community, reason::kCommunityNotAllowed},
      {"community allowed", 'M', [&](World& w) {
         community(w);
         w.req.Prefs.Community = true;
       }, ""},
      {"node on community capacity", 'N', community, reason::kCommunityNotAllowed},
      {"pool nodes are exempt", 'P', community, ""},
  });
}

TEST(Filter, Interruptible) {
  // Makes the market offering interruptible and sets the preference. Of the values tried, "Allow"
  // and "Prefer" let it through; an empty or lower-case value does not. On-demand capacity passes
  // even with "Never".
  auto interruptible = [](std::string want) {
    return [want](World& w) {
      w.market.Ref.CapacityType = "Interruptible";
      w.req.Prefs.Interruptible = want;
    };
  };
  runTable("Interruptible", {
      {"not asked", 'M', interruptible(""), reason::kInterruptibleNotAllowed},
      {"Allow", 'M', interruptible("Allow"), ""},
      {"Prefer", 'M', interruptible("Prefer"), ""},
      {"case matters", 'M', interruptible("allow"), reason::kInterruptibleNotAllowed},
      {"on-demand capacity", 'M', [](World& w) { w.req.Prefs.Interruptible = "Never"; }, ""},
  });
}

// Refuses when the node is shared and the request wants a dedicated one; either condition alone
// passes.
TEST(Filter, Dedicated) {
  runTable("Dedicated", {
      {"shared node, dedicated asked", 'N', [](World& w) {
         w.node.Shared = true;
         w.req.Prefs.Dedicated = true;
       }, reason::kSharedNodeNotAllowed},
      {"shared node, not asked", 'N', [](World& w) { w.node.Shared = true; }, ""},
      {"own node", 'N', [](World& w) { w.req.Prefs.Dedicated = true; }, ""},
      {"pool node", 'P', [](World& w) { w.req.Prefs.Dedicated = true; }, ""},
  });
}

// Two limits apply. The observation must be within PriceValidity, 10 minutes, and the later of
// observation and last successful poll must be within AvailValidity, 5 minutes. Observed 6 minutes
// ago and polled 5 minutes ago passes, while a poll one nanosecond older fails. Both limits are
// inclusive.
TEST(Filter, Freshness) {
  // Moves the observation alone; the last poll stays at `now`, so the price limit is the one under
  // test.
  auto observed = [](Duration ago) { return [ago](World& w) { w.market.ObservedAt = w.now.Add(-ago); }; };
  auto polled = [](Duration obsAgo, Duration pollAgo) {
    return [=](World& w) {
      w.market.ObservedAt = w.now.Add(-obsAgo);
      w.snap->Freshness["aws/acct"].LastSuccessfulPoll = w.now.Add(-pollAgo);
    };
  };
  runTable("Freshness", {
      {"observed exactly PriceValidity ago", 'M', observed(minutes(10)), ""},
      {"1 ns older", 'M', observed(minutes(10) + nanoseconds(1)), reason::kStaleObservation},
      {"polled exactly AvailValidity ago", 'M', polled(minutes(6), minutes(5)), ""},
      {"polled 1 ns longer ago", 'M', polled(minutes(6), minutes(5) + nanoseconds(1)), reason::kStaleObservation},
      {"observation newer than the poll", 'M', polled(minutes(4), minutes(9)), ""},
      {"never polled: only the observation", 'M', [](World& w) {
         // Without a poll record, the observation's own age has to meet the shorter 5-minute limit
         // as well.
         w.snap->Freshness.clear();
         w.market.ObservedAt = w.now.Add(-minutes(5));
       }, ""},
      {"never polled, 1 ns older", 'M', [](World& w) {
         w.snap->Freshness.clear();
         w.market.ObservedAt = w.now.Add(-minutes(5) - nanoseconds(1));
       }, reason::kStaleObservation},
      {"another account's poll does not count", 'M', [](World& w) {
         // The other account was polled just now, but the lookup uses "aws/acct", so the
         // 6-minute-old observation stands alone and exceeds 5 minutes.
         w.snap->Freshness = {{"aws/other", Freshness{"OK", w.now, w.now}}};
         w.market.ObservedAt = w.now.Add(-minutes(6));
       }, reason::kStaleObservation},
      {"zero time observation", 'M', [](World& w) { w.market.ObservedAt = wire::Time(); }, reason::kStaleObservation},
      {"validity past the end of time saturates", 'M', [](World& w) {
         // The seconds are 10 short of the 64-bit limit, so adding minutes would pass it. The end
         // of validity has to stay in the future instead of wrapping round to the past.
         w.market.ObservedAt = wire::Time::Unix(kMax - 10);
         w.snap->Freshness.clear();
       }, ""},
      {"nothing available", 'M', [](World& w) { w.market.Available = 0; }, reason::kUnavailable},
      {"availability unknown", 'M', [](World& w) {
         // A count of zero refuses only while the basis says it is meaningful; with "Unknown" it
         // is not taken as sold out.
         w.market.Available = 0;
         w.market.Basis = "Unknown";
       }, ""},
      {"nodes are not market offerings", 'N', observed(std::chrono::hours(24)), ""},
  });
}

TEST(Filter, Health) {
  // Installs new statistics with a single entry. This replaces the pointer in World, so it works
  // only because the state is built after the edit. A provider without an entry passes, and 0.5
  // itself meets the floor.
  auto health = [](double h) {
    return [h](World& w) {
      w.rel = std::make_shared<Reliability>();
      w.rel->Health["aws"] = h;
    };
  };
  runTable("Health", {
      {"no statistics", 'M', nullptr, ""},
      {"no entry", 'M', [](World& w) { w.rel = std::make_shared<Reliability>(); }, ""},
      {"below the floor", 'M', health(0.49), reason::kProviderUnhealthy},
      {"at the floor", 'M', health(0.5), ""},
      // NaN compares false, so it passes.
      {"NaN", 'M', health(std::nan("")), ""},
      {"nodes are not market offerings", 'N', health(0), ""},
  });
}

// Needs both a list rate and a quote; lacking either gives the same code. The quote may equal the
// list rate of 200 but not exceed it.
TEST(Filter, ListPrice) {
  auto quote = [](std::int64_t q) { return [q](World& w) { w.book->quote = money::MicrosPerHour{q}; }; };
  runTable("ListPrice", {
      {"no list rate", 'M', [](World& w) { w.book->gpu.clear(); }, reason::kNoListPrice},
      {"quote fails", 'M', [](World& w) { w.book->quote.reset(); }, reason::kNoListPrice},
      {"quote equal to the list rate", 'M', quote(200), ""},
      {"quote above", 'M', quote(201), reason::kAboveListPrice},
      {"CPU host by its book shape", 'M', [](World& w) {
         // The book shape is cut down to whole units: 8000 thousandths give 8 CPUs, and 32 GiB
         // plus one byte gives 32, hence "cpu-8x32". Disk does not enter the shape.
         w.market.GPUs = 0;
         w.market.Host = {8000, 32 * kGiB + 1, 1};
         w.book->cpu["cpu-8x32"] = {150};
       }, ""},
      {"CPU host not in the book", 'M', [](World& w) {
         // The host keeps World's 192 CPUs and 2048 GiB, so the shape looked up has no entry and
         // there is no list price.
         w.market.GPUs = 0;
         w.book->cpu["cpu-8c-32g"] = {150};
       }, reason::kNoListPrice},
      {"warm is not a market offering", 'W', [](World& w) { w.book->gpu.clear(); }, ""},
  });
}

// The limit is inclusive and compared with the candidate's own customer rate: the quote of 100 for
// a market offering, otherwise 90, 80 or 70. With no limit set, even a failed quote passes.
TEST(Filter, MaxRate) {
  auto max = [](std::int64_t m) { return [m](World& w) { w.req.Prefs.MaxRate = money::MicrosPerHour{m}; }; };
  runTable("MaxRate", {
      {"unset", 'M', [](World& w) { w.book->quote.reset(); }, ""},
      {"quote equal", 'M', max(100), ""},
      {"quote above", 'M', max(99), reason::kAboveMaxRate},
      {"failed quote", 'M', [&](World& w) {
         // A failed quote counts as the largest 64-bit rate, so even the highest limit below that
         // value refuses it.
         max(kMax - 1)(w);
         w.book->quote.reset();
       }, reason::kAboveMaxRate},
      {"warm uses its own rate", 'W', max(89), reason::kAboveMaxRate},
      {"node at its rate", 'N', max(80), ""},
      {"pool node above", 'P', max(69), reason::kAboveMaxRate},
  });
}

TEST(Filter, EstimateCeiling) {
  // The matched rate is raised by the policy's 500 basis points and rounded up. For the node at
  // 80, 75 gives 78.75, so 79 and a refusal; 77 gives 80.85, so 81 and a pass.
  auto ifMatch = [](std::int64_t rate, std::int64_t quote) {
    return [=](World& w) {
      w.req.Prefs.IfMatchRate = money::MicrosPerHour{rate};
      w.book->quote = money::MicrosPerHour{quote};
    };
  };
  runTable("EstimateCeiling", {
      {"no ceiling", 'M', [](World& w) { w.book->quote = money::MicrosPerHour{kMax}; }, ""},
      {"100 at 500 bps allows 105", 'M', ifMatch(100, 105), ""},
      {"100 at 500 bps refuses 106", 'M', ifMatch(100, 106), reason::kPriceAboveEstimate},
      {"101 at 500 bps rounds up to 107", 'M', ifMatch(101, 107), ""},
      {"101 at 500 bps refuses 108", 'M', ifMatch(101, 108), reason::kPriceAboveEstimate},
      {"RateCeiling wins", 'M', [&](World& w) {
         // From the matched rate alone the ceiling would be 1050 and 51 would pass; the explicit
         // ceiling of 50 takes its place.
         ifMatch(1000, 51)(w);
         w.req.Prefs.RateCeiling = money::MicrosPerHour{50};
       }, reason::kPriceAboveEstimate},
      {"RateCeiling equal", 'M', [](World& w) { w.req.Prefs.RateCeiling = money::MicrosPerHour{100}; }, ""},
      {"MaxRate turns it off", 'M', [](World& w) {
         // A ceiling of 1 would refuse the quote of 100, but once MaxRate is set this rule stands
         // aside and leaves the limit to the MaxRate filter.
         w.req.Prefs.RateCeiling = money::MicrosPerHour{1};
         w.req.Prefs.MaxRate = money::MicrosPerHour{1};
       }, ""},
      {"failed quote", 'M', [&](World& w) {
         // The helper also sets a quote, so the reset has to come after it. The failed quote then
         // counts as the largest rate, far above 105.
         ifMatch(100, 0)(w);
         w.book->quote.reset();
       }, reason::kPriceAboveEstimate},
      {"saturated ceiling is no limit", 'M', [&](World& w) {
         // Here the ceiling itself saturates at the largest rate. A failed quote has that same
         // value, which is not above the ceiling, so it passes.
         ifMatch(kMax, 0)(w);
         w.book->quote.reset();
       }, ""},
      {"node at 80, ceiling 79", 'N', ifMatch(75, 0), reason::kPriceAboveEstimate},
      {"node at 80, ceiling 81", 'N', ifMatch(77, 0), ""},
  });
}

// The result is rate * (10000 + bps) / 10000, rounded towards positive infinity and clamped to 64
// bits. For 101 at 500 that is 106.05, so 107; for -101 it is -106.05, so -106. With bps at kMax
// even the sum 10000 + bps exceeds 64 bits, which is why a wider intermediate is needed.
TEST(EstimateCeiling, In128BitsSaturating) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Expected values computed with arbitrary-precision integers.
  const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
      {100, 500, 105},
      {101, 500, 107},
      {100, 0, 100},
      {99, 1, 100},
      {1, -10000, 0},
      {100, -20000, -100},
      {-101, 500, -106},
      {1, kMax, 922337203685479},
      {kMax, 500, kMax},
      {kMax, kMax, kMax},
      {kMax, kMin, kMin},
  };
  for (const auto& [rate, bps, want] : cases) {
    EXPECT_EQ(EstimateCeiling(money::MicrosPerHour{rate}, bps).v, want) << rate << " at " << bps;
  }
}

TEST(Filter, Budget) {
  // Minimum is set to 0 so that reading the wrong field shows: with 99 remaining, the minimum
  // would pass but the expected 100 must be refused.
  auto known = [](std::int64_t expected, std::int64_t remaining) {
    return [=](World& w) {
      w.cost.Known = true;
      w.cost.Expected = {expected};
      w.cost.Minimum = {0};
      w.req.Remaining = money::Micros{remaining};
    };
  };
  runCostTable("Budget", {
      {"no budget", 'M', [](World& w) { w.cost.Known = true; w.cost.Expected = {kMax}; }, ""},
      {"remaining equal to expected", 'M', known(100, 100), ""},
      {"remaining below expected", 'M', known(100, 99), reason::kExceedsRemainingBudget},
      {"unknown cost uses the minimum", 'M', [](World& w) {
         // 60 covers the minimum of 50 but not the expected 1000, so passing proves that an
         // unknown cost is judged by its minimum.
         w.cost.Known = false;
         w.cost.Expected = {1000};
         w.cost.Minimum = {50};
         w.req.Remaining = money::Micros{60};
       }, ""},
      {"unknown cost below the minimum", 'N', [](World& w) {
         w.cost.Known = false;
         w.cost.Minimum = {50};
         w.req.Remaining = money::Micros{49};
       }, reason::kExceedsRemainingBudget},
  });
}

TEST(Filter, Deadline) {
  // The rule compares now plus TTRP90 with CompleteBy, and finishing exactly on time passes. An
  // unknown cost passes whatever the numbers, since its time estimate is not used.
  auto due = [](Duration ttr, Duration in, bool known) {
    return [=](World& w) {
      w.cost.Known = known;
      w.cost.TTRP90 = ttr;
      w.req.Prefs.CompleteBy = w.now.Add(in);
    };
  };
  runCostTable("Deadline", {
      {"no deadline", 'M', [](World& w) { w.cost.Known = true; w.cost.TTRP90 = Duration(kMax); }, ""},
      {"finishes exactly at the deadline", 'M', due(minutes(30), minutes(30), true), ""},
      {"1 ns late", 'M', due(minutes(30) + nanoseconds(1), minutes(30), true), reason::kMissesDeadline},
      {"unknown cost does nothing", 'M', due(std::chrono::hours(100), minutes(1), false), ""},
      {"deadline passed", 'P', due(Duration(0), -seconds(1), true), reason::kMissesDeadline},
  });
}

// Covers the lookups the filters rely on. The state is built once, and the later edits to book and
// snapshot are visible through it because it shares those objects.
TEST(CycleState, RatesFactsAndBasis) {
  World w;
  CycleState st = w.state();
  EXPECT_EQ(st.CustomerRate(w.market).v, 100);
  EXPECT_EQ(st.CustomerRate(w.warm).v, 90);
  EXPECT_EQ(st.CustomerRate(w.node).v, 80);
  EXPECT_EQ(st.CustomerRate(w.pool).v, 70);
  w.book->quote.reset();
  // A failed quote yields the largest rate, not zero, so price limits refuse the offering instead
  // of seeing it as free.
  EXPECT_EQ(st.CustomerRate(w.market).v, kMax);

  w.snap->Providers["aws"] = ProviderFacts{.Runtime = "ProviderContainer", .Lifecycle = "Draining", .GVisor = true};
  EXPECT_EQ(st.Facts(w.market).Runtime, "ProviderContainer");
  EXPECT_EQ(st.Facts(w.warm).Lifecycle, "Draining");
  // Nodes and pool nodes keep HostVM and Active although the provider entry was just replaced by a
  // draining container provider.
  EXPECT_EQ(st.Facts(w.node), (ProviderFacts{.Runtime = "HostVM", .Lifecycle = "Active"}));
  EXPECT_EQ(st.Facts(w.pool), (ProviderFacts{.Runtime = "HostVM", .Lifecycle = "Active"}));
  w.snap->Providers.clear();
  // A missing provider gives empty facts, not the fixed ones that nodes get.
  EXPECT_EQ(st.Facts(w.market), ProviderFacts{});

  Cost c;
  c.Rate = {300};
  c.Expected = {1200};
  // The flag chooses between the expected total and the hourly rate.
  EXPECT_EQ(c.Basis(true).v, 1200);
  EXPECT_EQ(c.Basis(false).v, 300);
}

}  // namespace
}  // namespace kelvo::sched
