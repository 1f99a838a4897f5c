// The placement filter chain over one market of 10,000 offerings and 1,000
// warm, node and pool-node candidates: the time of one placement decision
// (every candidate through the chain, stopping at its first rejection, then
// the cost filters for the survivors) and the heap allocations it makes.
// Goal: under 1 ms on one core, no allocation in the loop. Run with
// bench/sched.sh.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/sched/chain.h"

// Counts heap allocations, so the benchmark can report them per decision.
static std::atomic<std::uint64_t> allocations{0};
// Stands in for the global allocator of the whole program, and the library's array and nothrow
// forms end up here too, so they are counted as well. malloc may answer a request for 0 bytes with
// null, which would look like exhausted memory here, so 1 byte is asked for instead. Relaxed order
// is enough, as the counter guards no other data.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so the plain and the sized form must both
// give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvo::sched {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

struct Accel {
  const char* name;
  const char* family;
  std::int64_t memory;
};
// The last row, with an empty name, makes offerings without an accelerator: they get 0 GPUs and no
// GPU memory.
constexpr Accel kAccels[] = {{"H100", "Hopper", 80 * kGiB}, {"H200", "Hopper", 141 * kGiB}, {"A100", "Ampere", 80 * kGiB},
                             {"L4", "Ada", 24 * kGiB},      {"L40S", "Ada", 48 * kGiB},     {"", "", 0}};
constexpr std::int64_t kCounts[] = {1, 2, 4, 8};
constexpr const char* kRegions[] = {"us", "eu", "apac", "unknown"};

// A book whose list rates are a small table and whose quote adds a margin.
class Book : public Pricebook {
 public:
  std::optional<money::MicrosPerHour> CPUListRate(std::string_view shape) const override {
    if (shape.starts_with("cpu-")) return money::MicrosPerHour{400'000};
    return std::nullopt;
  }
  // Charges 4,000,000 a GPU, so 8 of "H100" list at 32,000,000. The check for an empty name keeps
  // the last row of kAccels from giving a rate to an offering without an accelerator.
  std::optional<money::MicrosPerHour> ListRate(std::string_view accel, std::int64_t gpus) const override {
    for (const auto& a : kAccels) {
      if (accel == a.name && *a.name != '\0') return money::MicrosPerHour{gpus * 4'000'000};
    }
    return std::nullopt;
  }
  // Adds a fifth in whole numbers, dropping the remainder: 20,000,000 is quoted as 24,000,000.
  Result<money::MicrosPerHour> Quote(const Offering& o) const override {
    return money::MicrosPerHour{o.ProviderRate.v + o.ProviderRate.v / 5};
  }
  std::string Version() const override { return "bench"; }
};

struct Market {
  std::shared_ptr<Snapshot> snap = std::make_shared<Snapshot>();
  CycleState state;
  Request req;
  Cost cost;
  std::vector<Candidate> candidates;

  Market() {
    // The fixed seed gives the same market on every run, so timings compare. An added, removed or
    // reordered draw changes every offering made after it.
    std::mt19937_64 rng(42);
    const wire::Time now = wire::Time::Unix(1767225600);
    auto offering = [&](int i) {
      Offering o;
      const Accel& a = kAccels[rng() % std::size(kAccels)];
      // The fields follow from the index alone and repeat: offerings 17 and 1,217 both get prov17,
      // acct2, sku-17, region-5, OnDemand and Standard.
      o.Ref = {"prov" + std::to_string(i % 20), "acct" + std::to_string(i % 3), "sku-" + std::to_string(i % 400),
               std::string("region-") + std::to_string(i % 12), i % 5 == 0 ? "Interruptible" : "OnDemand",
               i % 7 == 0 ? "Community" : "Standard"};
      o.Accelerator = a.name;
      o.Family = a.family;
      o.Slug = a.name;
      // tolower is undefined for negative values other than EOF, hence the cast through unsigned
      // char.
      for (char& c : o.Slug) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An offering without an accelerator takes no draw here, so the number of draws differs
      // between offerings.
      o.GPUs = *a.name == '\0' ? 0 : kCounts[rng() % std::size(kCounts)];
      o.GPUMemory = a.memory;
      o.Interconnect = o.GPUs == 8 ? "NVLink" : "";
      o.AcceptsArchs = {"sm_80", "sm_90"};
      // The first figure runs from 8,000 to 192,000 in steps of 8,000, the second from 32 to 2,031
      // GiB.
      o.Host = {static_cast<std::int64_t>(8000 + (rng() % 24) * 8000), static_cast<std::int64_t>(32 + rng() % 2000) * kGiB,
                2000 * kGiB};
      o.RegionClass = kRegions[rng() % std::size(kRegions)];
      // With 8 GPUs the rate lies between 20,000,000 and 21,999,999, so the lowest quote from Book
      // equals the request's IfMatchRate of 24,000,000.
      o.ProviderRate = {static_cast<std::int64_t>(o.GPUs * 2'500'000 + rng() % 2'000'000)};
      o.Available = static_cast<std::int64_t>(rng() % 4);
      o.Basis = "Exact";
      // Ages run from 0 to 899 seconds, on both sides of the 5 and 10 minute validities set in the
      // policy below.
      o.ObservedAt = now.Add(-std::chrono::seconds(rng() % 900));
      return o;
    };
    for (int i = 0; i < 10'000; i++) snap->Offerings.push_back(offering(i));
    // Calling offering again with a low index repeats the Ref of a market offering but draws a new
    // accelerator, size and rate.
    for (int i = 0; i < 200; i++) snap->Warm.push_back({offering(i), "alloc", {3'000'000}, now});
    for (int i = 0; i < 400; i++) snap->Nodes.push_back({"", offering(i), "nod", {2'000'000}, i % 2 == 0, i % 3 == 0});
    for (int i = 0; i < 400; i++) {
      snap->Pools.push_back({offering(i), i % 2 == 0 ? "train" : "other", "nod", {1'000'000}, false, "", "", "", ""});
    }
    // The 20 providers and 3 accounts match the remainders used for Ref, and the Freshness key
    // joins the two names with a slash, as in "prov4/acct1".
    for (int p = 0; p < 20; p++) {
      snap->Providers["prov" + std::to_string(p)] = {p % 4 == 0 ? "ProviderContainer" : "HostVM",
                                                   p == 7 ? "Draining" : "Active", p == 3, std::chrono::minutes(10), {}, p % 2 == 0};
      for (int a = 0; a < 3; a++) {
        snap->Freshness["prov" + std::to_string(p) + "/acct" + std::to_string(a)] =
            {"OK", now.Add(-std::chrono::seconds(60 * a)), now};
      }
    }

    auto rel = std::make_shared<Reliability>();
    // prov11 alone falls below the HealthFloor of 0.5.
    for (int p = 0; p < 20; p++) rel->Health["prov" + std::to_string(p)] = p == 11 ? 0.2 : 0.99;
    state.Now = now;
    state.Snap = snap;
    state.Rel = rel;
    state.Book = std::make_shared<Book>();
    state.Profile.Policy.PriceValidity = std::chrono::minutes(10);
    state.Profile.Policy.AvailValidity = std::chrono::minutes(5);
    state.Profile.Policy.HealthFloor = 0.5;
    state.Profile.Policy.EstimateCeilingBps = 500;

    // Two of the six accelerator rows are Hopper and one count in four is 8, so about one
    // candidate in twelve has both.
    req.Resources.GPU = GPURequest{.Types = {"Hopper"}, .Count = 8, .MinMemoryBytes = 64 * kGiB};
    req.Resources.MilliCPU = 64'000;
    req.Resources.MemoryBytes = 256 * kGiB;
    req.Resources.DiskBytes = 500 * kGiB;
    req.Image.CUDAArchs = {"sm_90"};
    req.Image.RunsAsRoot = true;
    req.Prefs.Regions = {"us", "eu"};
    req.Prefs.Interruptible = "Allow";
    req.Prefs.Pool = "train";
    req.Prefs.IfMatchRate = money::MicrosPerHour{24'000'000};
    req.Prefs.CompleteBy = now.Add(std::chrono::hours(12));
    req.Remaining = money::Micros{500'000'000};
    // Refs repeat across the market, so these two also name later offerings, such as number 1,217
    // for the first.
    req.Excluded = {snap->Offerings[17].Ref, snap->Offerings[99].Ref};
    // The expected cost is a fifth of Remaining, and the six hours are half the time left until
    // CompleteBy.
    cost.Known = true;
    cost.Expected = {100'000'000};
    cost.TTRP90 = std::chrono::hours(6);

    // Candidates are made last, once the snapshot's lists have stopped growing: 10,000 offerings,
    // 200 warm, 400 nodes and 400 pool nodes, 11,000 in all.
    for (const auto& o : snap->Offerings) candidates.emplace_back(o);
    for (const auto& w : snap->Warm) candidates.emplace_back(w);
    for (const auto& n : snap->Nodes) candidates.emplace_back(n);
    for (const auto& p : snap->Pools) candidates.emplace_back(p);
  }

  // One decision: how many candidates pass the whole chain.
  int decide(bool stopAtFirst) const {
    int passed = 0;
    for (const Candidate& c : candidates) {
      bool ok = true;
      for (const filterFunc& f : FilterChain()) {
        // A filter returns an empty result to pass a candidate. Without stopAtFirst the remaining
        // filters still run, but the candidate stays rejected.
        if (!f.fn(state, req, c).empty()) {
          ok = false;
          if (stopAtFirst) break;
        }
      }
      if (ok) {
        // The && skips the cost filters after the first rejection, whatever stopAtFirst says.
        for (const costFilterFunc& f : CostFilterChain()) ok = ok && f.fn(state, req, c, cost).empty();
      }
      passed += ok ? 1 : 0;
    }
    return passed;
  }
};

// Built on the first call and then shared, so repeated runs of a benchmark do not pay for building
// the market again.
const Market& market() {
  static const Market m;
  return m;
}

void run(benchmark::State& st, bool stopAtFirst, bool named) {
  init();
  // A copy, so the names set below for one benchmark do not reach the others.
  Market m = market();
  // The request copy points at the same snapshot; the names list makes the
  // Selection filter build every candidate's name.
  if (named) m.req.Prefs.Offerings = {"h100-x8-us", "h200-x8-eu", "h100-x8-eu-int"};
  m.decide(stopAtFirst);  // warms the per-thread buffers
  // Counted around one decision alone, so the framework's own allocations
  // between iterations stay out of the figure.
  const std::uint64_t before = allocations.load();
  int passed = m.decide(stopAtFirst);
  const std::uint64_t allocs = allocations.load() - before;
  for (auto _ : st) {
    passed = m.decide(stopAtFirst);
    benchmark::DoNotOptimize(passed);
  }
  const double decisions = static_cast<double>(st.iterations());
  st.counters["candidates"] = static_cast<double>(m.candidates.size());
  st.counters["passed"] = passed;
  st.counters["allocs/decision"] = static_cast<double>(allocs);
  // The inverted rate is elapsed time divided by candidates handled, in seconds: a decision of 1
  // ms over 11,000 candidates gives about 91 nanoseconds each.
  st.counters["ns/candidate"] = benchmark::Counter(decisions * static_cast<double>(m.candidates.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Decision(benchmark::State& st) { run(st, true, false); }
// Rejected candidates go through the whole filter chain here, so the gap to BM_Decision is what
// stopping early saves.
void BM_DecisionEveryFilter(benchmark::State& st) { run(st, false, false); }
void BM_DecisionNamedOfferings(benchmark::State& st) { run(st, true, true); }

BENCHMARK(BM_Decision)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecisionEveryFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecisionNamedOfferings)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::sched
