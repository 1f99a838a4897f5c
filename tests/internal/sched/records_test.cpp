/*
 * Checks the plain records of the scheduler: how offerings are named and compared, how a candidate
 * refers to its underlying object, how statistics fall back, and how records are written as JSON
 * and YAML. Expected text is spelled out in full or by fragments, so key order, omitted keys and
 * units are fixed along with the values. Most formats are also read back and compared with the
 * original, after clearing fields that the format does not carry. A shared key() supplies the
 * offering identity that tests copy and alter.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/sched/chain.h"

namespace kelvo::sched {
namespace {

constexpr std::int64_t kRecordsGiB = std::int64_t{1} << 30;

// Returns a new value on each call, so a test may change one field of its copy without affecting
// the others.
OfferingKey key() { return {"aws", "acct-1", "p5.48xlarge", "us-east-1", "OnDemand", "Standard"}; }

// GPU offerings are named slug-xN-region and CPU hosts cpu-Nc-Ng-region, with "-int" added for
// interruptible capacity. An empty or "unknown" region class becomes "any".
TEST(OfferingName, Table) {
  struct Case {
    const char* name;
    Offering o;
    const char* want;
  };
  // Each GPU offering also gets a 192-CPU, 2048 GiB host, so the cases with 0 or -1 GPUs have a
  // host to be named after despite having a slug.
  auto gpu = [](std::string slug, std::string accel, std::int64_t gpus, std::string region, std::string type) {
    Offering o;
    o.Slug = std::move(slug);
    o.Accelerator = std::move(accel);
    o.GPUs = gpus;
    o.RegionClass = std::move(region);
    o.Ref.CapacityType = std::move(type);
    o.Host = {192'000, 2048 * kRecordsGiB, 1 << 30};
    return o;
  };
  // Leaves the GPU count at its default, which makes the name come from the host.
  auto cpu = [](std::int64_t milli, std::int64_t mem, std::string region) {
    Offering o;
    o.Host = {milli, mem, 500 * kRecordsGiB};
    o.RegionClass = std::move(region);
    return o;
  };
  // Truncation example: 1500 thousandths of a CPU give 1 and 3.5 GiB give 3, hence "cpu-1c-3g-us".
  const Case cases[] = {
      {"slug, interruptible", gpu("h100", "H100", 8, "eu", "Interruptible"), "h100-x8-eu-int"},
      {"cpu without region", cpu(4000, 16 * kRecordsGiB, ""), "cpu-4c-16g-any"},
      {"empty slug lower-cases the accelerator", gpu("", "NVIDIA-H100", 2, "us", "OnDemand"), "nvidia-h100-x2-us"},
      {"unknown region", gpu("a100", "A100", 1, "unknown", ""), "a100-x1-any"},
      {"capacity type compared exactly", gpu("l4", "L4", 1, "us", "interruptible"), "l4-x1-us"},
      {"no GPUs names the host, not the slug", gpu("h100", "H100", 0, "eu", ""), "cpu-192c-2048g-eu"},
      {"negative GPU count", gpu("h100", "H100", -1, "", ""), "cpu-192c-2048g-any"},
      {"fractions truncated", cpu(1500, 3 * kRecordsGiB + kRecordsGiB / 2, "us"), "cpu-1c-3g-us"},
      {"interruptible CPU host", [] { Offering o; o.Host = {8000, 32 * kRecordsGiB, 0}; o.Ref.CapacityType = "Interruptible"; return o; }(),
       "cpu-8c-32g-any-int"},
  };
  for (const auto& c : cases) EXPECT_EQ(OfferingName(c.o), c.want) << c.name;

  EXPECT_EQ(CPUShape(8000, 32 * kRecordsGiB, 0), "cpu-8c-32g");
  // The price book uses its own spelling of the same shape, "8x32" against "8c-32g", so the two
  // are not interchangeable as keys.
  EXPECT_EQ(PricebookShape(8000, 32 * kRecordsGiB, 0), "cpu-8x32");
  EXPECT_EQ(CPUShape(1500, 3 * kRecordsGiB + kRecordsGiB / 2, 10 * kRecordsGiB), "cpu-1c-3g");
  // The third argument, the disk size, leaves the text unchanged, whether 0 or 99 GiB.
  EXPECT_EQ(PricebookShape(1500, 3 * kRecordsGiB + kRecordsGiB / 2, 99 * kRecordsGiB), "cpu-1x3");
  // Just under one whole unit is cut to 0 and not raised to 1.
  EXPECT_EQ(PricebookShape(999, kRecordsGiB - 1, 0), "cpu-0x0");
}

TEST(OfferingKey, StringAndEquality) {
  EXPECT_EQ(key().String(), "aws/acct-1/p5.48xlarge/us-east-1/OnDemand/Standard");
  // Six empty fields still give five separators, so the position of each field is kept.
  EXPECT_EQ(OfferingKey{}.String(), "/////");
  EXPECT_EQ(key(), key());
  // Walks through the six fields by member pointer and alters one at a time, so a field left out
  // of the comparison would be caught. A new field has to be added to this list.
  for (std::string OfferingKey::*f : {&OfferingKey::Provider, &OfferingKey::Account, &OfferingKey::SKU,
                                      &OfferingKey::Region, &OfferingKey::CapacityType, &OfferingKey::CapacityClass}) {
    OfferingKey other = key();
    other.*f += "x";
    EXPECT_NE(other, key()) << other.String();
  }
}

TEST(Candidate, KeyOfferAndSource) {
  Offering market;
  market.Ref = key();
  WarmCandidate warm{market, "alloc-1", {5}, {}};
  // The copies get different SKUs, so that a candidate pointing at the wrong offering also differs
  // in content.
  warm.Offering.Ref.SKU = "warm";
  NodeCandidate node{"", market, "nod-1", {6}, true, true};
  node.Offering.Ref.SKU = "node";
  PoolCandidate pool{market, "p1", "nod-2", {7}, false, "", "", "", ""};
  pool.Offering.Ref.SKU = "pool";

  // These candidates refer to the local objects above, which therefore have to stay alive while
  // the table is in use.
  const std::tuple<Candidate, const Offering*, std::string_view> cases[] = {
      {market, &market, "Market"}, {warm, &warm.Offering, "Warm"}, {node, &node.Offering, "Node"},
      {pool, &pool.Offering, "Pool"}};
  for (const auto& [c, offer, source] : cases) {
    // Compares addresses, not values: Offer() and Key() must lead back into the original object,
    // without a copy in between.
    EXPECT_EQ(&c.Offer(), offer);
    EXPECT_EQ(&c.Key(), &offer->Ref);
    EXPECT_EQ(c.Source(), source);
  }
  EXPECT_EQ(Candidate(node).as<NodeCandidate>(), &node);
  // Asking for a kind the candidate does not hold gives null, so callers can use as<>() as a test.
  EXPECT_EQ(Candidate(node).as<PoolCandidate>(), nullptr);
  EXPECT_EQ(Candidate(market).as<Offering>(), &market);
  EXPECT_TRUE(Candidate(market).IsMarket());
  EXPECT_FALSE(Candidate(warm).IsMarket());
}

TEST(PathRanks, BuiltAtStart) {
  init();
  // Compared as a whole map, so an additional or missing path fails too. The comparator type must
  // match that of PathRanks() for the comparison to compile.
  const std::map<Path, int, std::less<>> want = {
      {"Private", 0}, {"Public", 1}, {"Direct", 2}, {"Relayed", 3}, {"SSH", 4}};
  EXPECT_EQ(PathRanks(), want);
}

// Looks for statistics of the offering first, then of the provider, then takes the defaults. The
// sample counts 10, 20 and 0 tell which level answered.
TEST(Reliability, ForFallsBackInOrder) {
  Stats defaults;
  defaults.BootP50 = std::chrono::seconds(60);
  Stats offering;
  offering.Samples = 10;
  Stats provider;
  provider.Samples = 20;

  Reliability rel;
  // The key consists of provider, SKU, region and capacity class. Changing the region or the class
  // therefore misses this entry and falls back to the provider's 20 samples.
  rel.Offerings["aws/p5.48xlarge/us-east-1/Standard"] = offering;
  rel.Providers["aws"] = provider;

  // Null statistics are allowed and lead straight to the defaults.
  EXPECT_EQ(For(nullptr, key(), defaults), defaults);
  EXPECT_EQ(For(&rel, key(), defaults), offering);
  // Account and capacity type do not enter the offering key.
  OfferingKey otherAccount = key();
  otherAccount.Account = "acct-2";
  otherAccount.CapacityType = "Interruptible";
  EXPECT_EQ(For(&rel, otherAccount, defaults), offering);
  OfferingKey otherRegion = key();
  otherRegion.Region = "eu-west-1";
  EXPECT_EQ(For(&rel, otherRegion, defaults), provider);
  OfferingKey otherClass = key();
  otherClass.CapacityClass = "Community";
  EXPECT_EQ(For(&rel, otherClass, defaults), provider);
  OfferingKey otherProvider = key();
  otherProvider.Provider = "gcp";
  EXPECT_EQ(For(&rel, otherProvider, defaults), defaults);
  EXPECT_EQ(For(&rel, otherProvider, defaults).Samples, 0);
  EXPECT_EQ(For(&rel, otherProvider, defaults).BootFailureRate, 0);

  rel.Health["aws"] = 0.25;
  EXPECT_EQ(HealthOf(&rel, "aws"), 0.25);
  // No entry, and no statistics at all, both count as fully healthy.
  EXPECT_EQ(HealthOf(&rel, "gcp"), 1);
  EXPECT_EQ(HealthOf(nullptr, "aws"), 1);
}

TEST(Reliability, CycleStatsUseThePolicyDefaults) {
  Policy p;
  p.BootP50 = std::chrono::seconds(30);
  p.BootP90 = std::chrono::seconds(90);
  p.Teardown = std::chrono::seconds(15);
  // Set although it plays no part in the expected statistics, to show that the defaults take just
  // the boot and teardown times.
  p.HealthFloor = 0.5;
  Stats want;
  want.BootP50 = std::chrono::seconds(30);
  want.BootP90 = std::chrono::seconds(90);
  want.TeardownP50 = std::chrono::seconds(15);
  EXPECT_EQ(p.DefaultStats(), want);

  Offering o;
  o.Ref = key();
  CycleState st;
  st.Profile.Policy = p;
  EXPECT_EQ(st.Stats(o), want);  // no statistics at all
  auto rel = std::make_shared<Reliability>();
  // Indexing creates the provider entry, and its presence is enough to replace the policy
  // defaults.
  rel->Providers["aws"].Samples = 3;
  st.Rel = rel;
  EXPECT_EQ(st.Stats(o).Samples, 3);
}

TEST(PlacementJSON, SnapshotShape) {
  Snapshot s;
  s.SHA256 = "abc123";
  // An empty snapshot writes null for offerings, providers and freshness, leaves nodes out
  // altogether, and shows an unset time as year 1. The hash does not appear although it is set.
  EXPECT_EQ(records::toJSON(s),
            R"({"sequence":0,"asOf":"0001-01-01T00:00:00Z","offerings":null,"providers":null,"freshness":null})");

  // The largest 64-bit value shows that the number is written digit for digit; a double could not
  // hold it exactly.
  s.Sequence = std::numeric_limits<std::uint64_t>::max();
  // Half a second is written as ".5", without trailing zeros.
  s.AsOf = wire::Time::Unix(1767225600, 500'000'000);
  Offering o;
  o.Ref = key();
  o.GPUs = 8;
  o.Host = {192'000, 2048 * kRecordsGiB, 0};
  o.RegionClass = "us";
  o.ProviderRate = {98'320'000};
  o.Increment = std::chrono::seconds(1);
  s.Offerings.push_back(o);
  // The empty first field produces no key in the JSON, so the node object starts with "offering".
  s.Nodes.push_back(NodeCandidate{"", o, "nod-1", {5}, false, true});
  s.Providers["aws"] = ProviderFacts{"HostVM", "Active", false, std::chrono::minutes(10), {true, false, true, false}, false};
  s.Freshness["aws/acct-1"] = Freshness{"OK", wire::Time::Unix(1767225600), wire::Time()};
  // Used twice below, for the offering itself and inside the node. Empty slug and accelerator are
  // left out, but "available" and "basis" are written even when zero or empty.
  const std::string offering =
      R"({"ref":{"provider":"aws","account":"acct-1","sku":"p5.48xlarge","region":"us-east-1",)"
      R"("capacityType":"OnDemand","capacityClass":"Standard"},"gpus":8,)"
      R"("host":{"milliCPU":192000,"memoryBytes":2199023255552,"diskBytes":0},"regionClass":"us",)"
      R"("providerRateMicrosPerHour":98320000,"increment":1000000000,"available":0,"basis":"",)"
      R"("observedAt":"0001-01-01T00:00:00Z"})";
  EXPECT_EQ(records::toJSON(s),
            R"({"sequence":18446744073709551615,"asOf":"2026-01-01T00:00:00.5Z","offerings":[)" + offering +
                R"(],"nodes":[{"offering":)" + offering +
                R"(,"nodeID":"nod-1","customerRateMicrosPerHour":5,"gvisor":false,"shared":true}],)"
                R"("providers":{"aws":{"runtime":"HostVM","lifecycle":"Active","paused":false,)"
                R"("startupBudget":600000000000,"gang":{"privateNetwork":true,"tun":false,"publicIPv4":true,)"
                R"("udpEgress":false}}},"freshness":{"aws/acct-1":{"state":"OK",)"
                R"("lastSuccessfulPoll":"2026-01-01T00:00:00Z","polledAt":"0001-01-01T00:00:00Z"}}})");

  Snapshot back;
  ASSERT_TRUE(records::fromJSON(records::toJSON(s) , back));
  // Has to be cleared before comparing, since the copy read back cannot contain it.
  s.SHA256.clear();  // never serialised
  EXPECT_EQ(back, s);
  // Neither spelling of the hash key is accepted as input, and unknown keys do not make the read
  // fail.
  ASSERT_TRUE(records::fromJSON(R"({"SHA256":"x","sha256":"y"})", back));
  EXPECT_EQ(back.SHA256, "");
}

TEST(PlacementJSON, StatsAndOptionalKeys) {
  Stats st;
  // Durations are written as whole nanoseconds: 1500 ms becomes 1500000000.
  st.BootP50 = std::chrono::milliseconds(1500);
  EXPECT_EQ(records::toJSON(st),
            R"({"bootP50":1500000000,"bootP90":0,"bootFailureRate":0,"reclaimPerHour":0,)"
            R"("heartbeatLossPerHour":0,"teardownP50":0,"samples":0})");
  // The failure time is missing from the text above while unset, and appears once it is set, here
  // down to a single nanosecond.
  st.LastBootFailure = wire::Time::Unix(0, 1);
  EXPECT_NE(records::toJSON(st).find(R"("lastBootFailure":"1970-01-01T00:00:00.000000001Z")"), std::string::npos);

  Offering o;
  o.Accelerator = "H100";
  o.GPUMemory = 80 * kRecordsGiB;
  o.AcceptsArchs = {"sm_90"};
  o.Interconnect = "NVLink";
  o.Pool = "p1";
  const std::string j = records::toJSON(o);
  for (const char* k : {R"("accelerator":"H100")", R"("gpuMemoryBytes":85899345920)", R"("acceptsArchs":["sm_90"])",
                        R"("interconnect":"NVLink")", R"("pool":"p1")"}) {
    EXPECT_NE(j.find(k), std::string::npos) << k;
  }

  Reliability rel;
  // Empty maps are left out here, unlike the snapshot, which writes null for them.
  EXPECT_EQ(records::toJSON(rel), R"({"version":0})");
  rel.Health["aws"] = 0.5;
  EXPECT_EQ(records::toJSON(rel), R"({"version":0,"health":{"aws":0.5}})");

  EXPECT_EQ(records::toJSON(Rejection{"Freshness", "StaleObservation"}),
            R"({"filter":"Freshness","code":"StaleObservation"})");
  Cost cost;
  cost.TTRP90 = std::chrono::hours(1);
  cost.Expected = {2'500'000};
  const std::string cj = records::toJSON(cost);
  EXPECT_TRUE(cj.starts_with(R"({"rateMicrosPerHour":0,"increment":0,"known":false,"boot":0,)")) << cj;
  EXPECT_NE(cj.find(R"("expectedMicros":2500000,)"), std::string::npos);
  // The closing brace in the pattern also fixes this as the last key of the record.
  EXPECT_NE(cj.find(R"("ttrP90":3600000000000})"), std::string::npos);
}

// MaxCostRatio and Prefer stay unset so that tests can check their omission first. The policy
// values make it visible when a format drops the policy.
Profile sampleProfile() {
  Profile p;
  p.Name = "balanced";
  p.Version = 3;
  p.Objective = "cost";
  p.Weights = {1, 0.5, 0.25, 0};
  p.ValueOfTime = true;
  p.Policy.PriceValidity = std::chrono::minutes(10);
  p.Policy.HealthFloor = 0.8;
  return p;
}

TEST(ProfileForms, JSONCarriesEveryField) {
  Profile p = sampleProfile();
  std::string j = records::toJSON(p);
  EXPECT_TRUE(j.starts_with(
      R"({"name":"balanced","version":3,"objective":"cost","weights":{"cost":1,"time":0.5,"fit":0.25,"warm":0},)"
      R"("valueOfTime":true,)"))
      << j;
  EXPECT_EQ(j.find("maxCostRatio"), std::string::npos);  // 0 is left out
  EXPECT_NE(j.find(R"("valueOfTime":true,"policy":{"tieBand":0,"healthFloor":0.8,"demoteWindow":0,)"), std::string::npos);
  EXPECT_NE(j.find(R"("priceValidity":600000000000,"availabilityValidity":0,)"), std::string::npos);
  EXPECT_NE(j.find(R"("writeBytesPerSecond":0,"pullBytesPerSecond":0,"restoreBytesPerSecond":0,)"), std::string::npos);
  EXPECT_EQ(j.find("prefer"), std::string::npos);
  p.MaxCostRatio = 1.5;
  p.Policy.Prefer["Job"] = {"aws", "gcp"};
  j = records::toJSON(p);
  EXPECT_NE(j.find(R"("maxCostRatio":1.5,)"), std::string::npos);
  // The three closing braces end the prefer map, the policy and the profile, so this also fixes
  // "prefer" as the last key.
  EXPECT_NE(j.find(R"("rejectedLimit":0,"prefer":{"Job":["aws","gcp"]}}})"), std::string::npos);

  Profile back;
  ASSERT_TRUE(records::fromJSON(j, back));
  EXPECT_EQ(back, p);
}

// In YAML the name, version and policy are neither written nor read. Unlike the JSON form, a zero
// maxCostRatio is written out.
TEST(ProfileForms, YAMLLacksNameVersionAndPolicy) {
  Profile p = sampleProfile();
  EXPECT_EQ(ProfileYAML(p),
            "objective: cost\n"
            "weights:\n"
            "  cost: 1\n"
            "  time: 0.5\n"
            "  fit: 0.25\n"
            "  warm: 0\n"
            "maxCostRatio: 0\n"
            "valueOfTime: true\n");

  Profile read;
  // Given a value beforehand to show that parsing leaves the field alone, instead of clearing it
  // or taking "other" from the text.
  read.Name = "kept";
  ASSERT_TRUE(ParseProfileYAML("name: other\nversion: 9\nobjective: time\nweights: {cost: 2}\n"
                               "maxCostRatio: 1.25\npolicy: {healthFloor: 0.9}\n",
                               read));
  EXPECT_EQ(read.Name, "kept");
  EXPECT_EQ(read.Version, 0);
  EXPECT_EQ(read.Policy, Policy{});
  EXPECT_EQ(read.Objective, "time");
  EXPECT_EQ(read.Weights.Cost, 2);
  EXPECT_EQ(read.MaxCostRatio, 1.25);

  Profile again;
  ASSERT_TRUE(ParseProfileYAML(ProfileYAML(p), again));
  // These three are lost on the way through YAML, so they are reset before the round trip is
  // compared.
  p.Name.clear();
  p.Version = 0;
  p.Policy = {};
  EXPECT_EQ(again, p);

  auto bad = ParseProfileYAML("weights: {cost: high}\n", read);
  ASSERT_FALSE(bad);
  // The message is compared word for word, including the path to the field, so rewording it breaks
  // this test.
  EXPECT_EQ(bad.error().what(), "json: cannot unmarshal string into Go struct field Weights.weights.cost of type float64");
}

TEST(ProfileForms, PolicyYAML) {
  Policy p;
  p.PriceValidity = std::chrono::minutes(10);
  p.EstimateCeilingBps = 500;
  const std::string y = PolicyYAML(p);
  EXPECT_TRUE(y.starts_with("tieBand: 0\nhealthFloor: 0\ndemoteWindow: 0\ndemoteFactor: 0\n"
                            "priceValidity: 600000000000\navailabilityValidity: 0\n"))
      << y;
  EXPECT_NE(y.find("\nestimateCeilingBps: 500\n"), std::string::npos);
  EXPECT_NE(y.find("\nwriteBytesPerSecond: 0\n"), std::string::npos);
  // An empty preference map is written as {} here, while the JSON form leaves it out.
  EXPECT_TRUE(y.ends_with("\nrejectedLimit: 0\nprefer: {}\n")) << y;

  Policy back;
  ASSERT_TRUE(ParsePolicyYAML(y, back));
  EXPECT_EQ(back, p);

  // go-yaml reads a duration from Go duration text as well as from nanoseconds.
  Policy read;
  // Covers both ways of writing a duration: 300000000000 ns is 5 minutes, and "1m30s" is 90
  // seconds.
  ASSERT_TRUE(ParsePolicyYAML("priceValidity: 10m\navailabilityValidity: 300000000000\nbootP90: 1m30s\n"
                              "prefer:\n  Job: [aws]\n",
                              read));
  EXPECT_EQ(read.PriceValidity, std::chrono::minutes(10));
  EXPECT_EQ(read.AvailValidity, std::chrono::minutes(5));
  EXPECT_EQ(read.BootP90, std::chrono::seconds(90));
  EXPECT_EQ(read.Prefer.at("Job"), std::vector<std::string>{"aws"});
  // Text that is not a duration is reported as a type error naming the field; it is not read as
  // zero.
  auto bad = ParsePolicyYAML("teardown: later\n", read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "json: cannot unmarshal string into Go struct field Policy.teardown of type time.Duration");
}

}  // namespace
}  // namespace kelvo::sched
