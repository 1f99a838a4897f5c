// The records of pools, hosts, offerings, enrollment tokens, connections and
// cloud accounts: what each writes when empty, and the wire's edge cases.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/connection.h"
#include "api/kelvo/v1/enrollment_token.h"
#include "api/kelvo/v1/node.h"
#include "api/kelvo/v1/offering.h"
#include "api/kelvo/v1/pool.h"
#include "api/kelvo/v1/pool_action.h"
#include "tests/api/kelvo/v1/golden.h"

namespace kelvo::api::v1 {
namespace {

// Records (times as null, durations as "0s", quantities as "0") and keys
// without an omission rule are written also when empty; lists that are
// always written are null when empty.
TEST(CapacityRecords, EmptyEncodings) {
  // A row holds the text one record type writes when default-built, and the same text doubles as
  // decoding input. Nested records show up more than once: {"nodes":0,"readyNodes":0} is the
  // PoolCapacity row and also sits under capacity in PoolStatus, so a changed key has to be edited
  // wherever the record is embedded, as with coverage and forecast inside CloudSpendCurrency. Keys
  // absent from a row, such as sandboxCapable in PoolSpec or gpus in PoolCapacity, are those left
  // out when unset. A golden that fails to decode doesn't stop the table: row() stores the error
  // text in place of the re-encoded JSON.
  const Golden goldens[] = {
      row<PoolSpec>("PoolSpec", R"({"routing":{},"predict":{},"act":{}})"),
      row<PoolRouting>("PoolRouting", R"({})"),
      row<PoolPredict>("PoolPredict", R"({})"),
      row<PoolAct>("PoolAct", R"({})"),
      row<PoolActPolicy>("PoolActPolicy", R"({"action":""})"),
      row<PoolStatus>("PoolStatus", R"({"capacity":{"nodes":0,"readyNodes":0},"utilization":{"window":"0s","gpuPercent":0},"routing":{"waiting":0,"burstPending":0},"act":{"pending":0}})"),
      row<PoolCapacity>("PoolCapacity", R"({"nodes":0,"readyNodes":0})"),
      row<PoolPredictStatus>("PoolPredictStatus", R"({"enabledTime":null})"),
      row<PoolForecastSummary>("PoolForecastSummary", R"({"generatedTime":null,"horizon":"0s","peakDemandGPUs":{"p50":0,"p90":0}})"),
      row<PoolRoutingStatus>("PoolRoutingStatus", R"({"waiting":0,"burstPending":0})"),
      row<PoolActStatus>("PoolActStatus", R"({"pending":0})"),
      row<DeviceCounts>("DeviceCounts", R"({"total":0,"free":0})"),
      row<Band>("Band", R"({"p50":0,"p90":0})"),
      row<PriceConsent>("PriceConsent", R"({"rateUSD":"","time":null})"),
      row<PoolActionSpec>("PoolActionSpec", R"({"pool":"","action":"","targets":{},"reason":"","mode":""})"),
      row<PoolActionTargets>("PoolActionTargets", R"({})"),
      row<PoolRoutingChange>("PoolRoutingChange", R"({})"),
      row<PoolActionStatus>("PoolActionStatus", R"({"executed":false})"),
      row<PoolActionResult>("PoolActionResult", R"({"target":"","outcome":""})"),
      row<CloudAccountSpec>("CloudAccountSpec", R"({"provider":"","sync":{}})"),
      row<AWSAccount>("AWSAccount", R"({"accountId":""})"),
      row<GCPAccount>("GCPAccount", R"({"projectIds":null})"),
      row<AzureAccount>("AzureAccount", R"({"tenantId":"","subscriptionId":""})"),
      row<KubernetesAccount>("KubernetesAccount", R"({"namespace":"","gpus":null})"),
      row<CloudAccountSync>("CloudAccountSync", R"({})"),
      row<CloudExecute>("CloudExecute", R"({"creditLimitUSD":""})"),
      row<CloudCredits>("CloudCredits", R"({})"),
      row<KubernetesGPU>("KubernetesGPU", R"({"type":"","hourlyUSD":""})"),
      row<CloudAccountStatus>("CloudAccountStatus", R"({"inventory":{"instances":0}})"),
      row<CloudInventorySummary>("CloudInventorySummary", R"({"instances":0})"),
      row<CloudSpendSummary>("CloudSpendSummary", R"({"monthToDateUSD":"","asOfTime":null})"),
      row<CloudExecuteStatus>("CloudExecuteStatus", R"({"inUse":false,"machines":0,"creditUsedUSD":"","creditRemainingUSD":""})"),
      row<CloudCreditStatus>("CloudCreditStatus", R"({"remainingUSD":"","source":"","asOfTime":null})"),
      row<CloudMachine>("CloudMachine", R"({"location":"","name":""})"),
      row<CloudGPUQuota>("CloudGPUQuota", R"({"region":"","family":"","limit":0,"unit":""})"),
      row<CloudSpendReport>("CloudSpendReport", R"({"fromDay":"","toDay":"","source":"","basis":"","currencies":null})"),
      row<CloudExecuteError>("CloudExecuteError", R"({"reason":"","message":"","time":null})"),
      row<CloudSpendCurrency>("CloudSpendCurrency", R"({"currency":"","observedTotal":"","monthToDate":"","coverage":{"observedDays":0,"completeDays":0,"estimatedDays":0,"missingDays":0},"daily":null,"byService":null,"forecast":{"status":"","method":"","historyDays":0,"horizonDays":0}})"),
      row<CloudSpendCoverage>("CloudSpendCoverage", R"({"observedDays":0,"completeDays":0,"estimatedDays":0,"missingDays":0})"),
      row<CloudSpendPoint>("CloudSpendPoint", R"({"day":"","complete":false})"),
      row<CloudSpendService>("CloudSpendService", R"({"service":"","cost":""})"),
      row<CloudSpendRegion>("CloudSpendRegion", R"({"cost":""})"),
      row<CloudSpendForecast>("CloudSpendForecast", R"({"status":"","method":"","historyDays":0,"horizonDays":0})"),
      row<NodeStatus>("NodeStatus", R"({"pool":"","inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0},"allocatable":{"cpu":0,"memoryMiB":0},"utilization":{"gpuPercent":0,"memoryPercent":0},"running":0})"),
      row<NodeAllocatable>("NodeAllocatable", R"({"cpu":0,"memoryMiB":0})"),
      row<NodeUtilization>("NodeUtilization", R"({"gpuPercent":0,"memoryPercent":0})"),
      row<OfferingSpec>("OfferingSpec", R"({"category":"","count":0,"regionClass":"","interruptible":false,"host":{"cpu":"0","memory":"0"},"multiNode":false,"supports":{"jobs":false,"sandboxes":false,"workspaces":false,"gangs":false,"restrictedEgress":false}})"),
      row<OfferingAccelerator>("OfferingAccelerator", R"({"id":"","family":"","displayName":"","vendor":"","memory":"0"})"),
      row<OfferingHost>("OfferingHost", R"({"cpu":"0","memory":"0"})"),
      row<OfferingSupports>("OfferingSupports", R"({"jobs":false,"sandboxes":false,"workspaces":false,"gangs":false,"restrictedEgress":false})"),
      row<OfferingStatus>("OfferingStatus", R"({"priceUSDPerHour":{"from":""},"availability":"","availableNow":0,"observedTime":null})"),
      row<OfferingPrice>("OfferingPrice", R"({"from":""})"),
      row<OfferingStartup>("OfferingStartup", R"({"p50":"0s","p90":"0s"})"),
      row<EnrollmentTokenSpec>("EnrollmentTokenSpec", R"({"pool":""})"),
      row<EnrollmentTokenStatus>("EnrollmentTokenStatus", R"({"expirationTime":null})"),
      row<ConnectionSpec>("ConnectionSpec", R"({"type":""})"),
      row<NeonConnection>("NeonConnection", R"({})"),
      row<WandBConnection>("WandBConnection", R"({"entity":"","project":""})"),
      row<S3Connection>("S3Connection", R"({"bucket":"","region":""})"),
      row<ConnectionStatus>("ConnectionStatus", R"({})"),
      row<GitHubInstallation>("GitHubInstallation", R"({"account":"","installationId":0})"),
  };
  // Two checks run per row, so a mismatch tells which direction broke: the first compares the
  // encoding of T{}, the second the golden decoded and encoded again. The array is passed by
  // reference to let the template deduce its length; a pointer or a vector would not match the
  // parameter. Both checks are non-fatal, so one run lists the mismatches of the whole table by
  // record name.
  expectGoldens(goldens);
}


// Full objects as a server writes them, in the order the records declare
// their keys: each comes back byte for byte.
TEST(CapacityRecords, ObjectsRoundTrip) {
  // Type-erased so that one array can hold different record types: the record type survives only
  // inside the function pointer, and the loop below handles plain strings.
  struct Case {
    // Labels a failure. It is not always the kind: CloudAccount appears twice, the second time for
    // its Kubernetes binding.
    const char* name;
    // A plain function pointer, so what is stored here can't carry state; a lambda that captured
    // something would no longer convert to it.
    std::string (*roundTrip)(const std::string&);
    // Both the input and the expected output, which is why the text must already be in the form
    // the encoder writes.
    const char* json;
  };
  // The argument exists only to let T be deduced, since a lambda's template parameter can't be
  // named comfortably at the call. Callers pass a typed null such as (Pool*)nullptr, and the
  // unnamed parameter is not dereferenced.
  auto through = []<class T>(T*) {
    // The unary plus turns the captureless inner lambda into an ordinary function pointer, one per
    // T, matching the roundTrip member.
    return +[](const std::string& in) -> std::string {
      // A new record for each call, so no value from an earlier case can fill a key that this
      // decode missed.
      T v;
      auto st = records::fromJSON(in, v);
      // A decode failure returns its message instead of JSON. The comparison in the loop then
      // fails and prints the reason beside the expected text.
      return st ? records::toJSON(v) : st.error().what();
    };
  };
  // Values are chosen where a round trip could lose something. The installationId 9007199254740993
  // is 2^53 + 1, which a double can't hold, so a detour through floating point would end in 992.
  // An explicit used of 0, a cost of "" and a scaleUpWaitMinutes of 0 must survive although empty
  // records omit those keys. Durations are spelled in full, "168h0m0s" rather than "168h", and map
  // keys are listed alphabetically. The Kubernetes account has no kind or apiVersion, and the
  // encoder must not add them. The S3 connection also carries neon and wandb settings, which its
  // type does not remove.
  const Case cases[] = {
      {"Pool", through((Pool*)nullptr),
       R"({"kind":"Pool","apiVersion":"kelvo.dev/v1","metadata":{"name":"lab","creationTimestamp":"2024-05-01T10:00:00Z"},"spec":{"routing":{"mode":"Only","waitPolicy":"Timeout","waitTimeout":"30m0s","burstToMarket":"Deny"},"sandboxCapable":true,"predict":{"enabled":true,"horizon":"168h0m0s"},"act":{"mode":"Propose","paused":true,"policies":[{"action":"IdleReclaim","idleFor":"20m0s"},{"action":"Drain","schedule":"0 3 * * 1","duration":"2h0m0s"},{"action":"WaitTuning","minWaitTimeout":"1m0s","maxWaitTimeout":"1h0m0s"},{"action":"Burst","maxGPUs":8,"maxRateUSDPerHour":"12.5"}]}},"status":{"phase":"Ready","conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-05-01T10:05:00Z","reason":"Up","message":"ok"}],"capacity":{"nodes":3,"readyNodes":2,"gpus":{"A100":{"total":8,"free":0},"H100":{"total":16,"free":4}}},"utilization":{"window":"24h0m0s","gpuPercent":71,"deviceHours":"340.5"},"predict":{"enabledTime":"2024-04-01T00:00:00Z"},"forecast":{"generatedTime":"2024-05-01T09:00:00Z","horizon":"168h0m0s","peakDemandGPUs":{"p50":12,"p90":18.5},"shortfallTime":"2024-05-03T12:00:00Z"},"routing":{"waiting":2,"burstPending":1,"consent":{"rateUSD":"2.40","time":"2024-05-01T09:30:00Z"}},"act":{"pending":1,"lastActionTime":"2024-05-01T08:00:00Z"}}})"},
      {"PoolAction", through((PoolAction*)nullptr),
       R"({"kind":"PoolAction","apiVersion":"kelvo.dev/v1","metadata":{"name":"pa-1","creationTimestamp":null},"spec":{"pool":"lab","action":"WaitTuning","targets":{"nodes":["nod_1"],"objects":["job/train"]},"recommendation":"rec-7","reason":"queues are short","estimatedSavingsUSD":"40.00","opportunityCostUSD":"3.10","mode":"Propose","decision":"Approved","change":{"waitTimeout":"15m0s","burstToMarket":"Allow","burstMaxGPUs":4},"expirationTime":"2024-05-02T00:00:00Z"},"status":{"phase":"Succeeded","executed":true,"reason":"applied","startTime":"2024-05-01T10:00:00Z","completionTime":"2024-05-01T10:00:05Z","results":[{"target":"nod_1","outcome":"Drained","message":"2 jobs moved"},{"target":"job/train","outcome":"Kept"}],"revertible":true,"previous":{"waitTimeout":"30m0s"},"handledRequests":{"revert":"2024-05-01T11:00:00Z"}}})"},
      {"CloudAccount", through((CloudAccount*)nullptr),
       R"({"kind":"CloudAccount","apiVersion":"kelvo.dev/v1","metadata":{"name":"aws-main","creationTimestamp":null},"spec":{"provider":"AWS","aws":{"accountId":"123456789012","roleArn":"arn:aws:iam::123456789012:role/kelvo","regions":["us-east-1"]},"observe":["Inventory","GPUs","Spend"],"sync":{"interval":"1h0m0s"},"execute":{"creditLimitUSD":"500.00","period":"Monthly","maxHourlyUSD":"40","burstToMarket":"Approve","priority":10},"credits":{"amountUSD":"1000","expireTime":"2025-01-01T00:00:00Z"}},"status":{"phase":"Ready","externalId":"ext-1","inventory":{"instances":4,"gpus":{"H100":8},"runningGPUs":{"H100":2},"regions":["us-east-1"],"gpuQuota":[{"region":"us-east-1","family":"P5","limit":96,"used":0,"unit":"vCPU","requestUrl":"https://console.example/quota"}]},"spend":{"monthToDateUSD":"812.40","asOfTime":"2024-05-01T00:00:00Z","report":{"fromDay":"2024-04-01","toDay":"2024-04-30","source":"CostExplorer","basis":"unblended","currencies":[{"currency":"USD","observedTotal":"812.40","monthToDate":"812.40","coverage":{"observedDays":30,"completeDays":28,"estimatedDays":2,"missingDays":0,"billedThrough":"2024-04-28"},"daily":[{"day":"2024-04-29","cost":"","estimated":false,"complete":false},{"day":"2024-04-30","complete":true}],"byService":[{"service":"EC2","cost":"700.00"}],"byRegion":[{"region":"us-east-1","cost":"700.00"},{"cost":"112.40"}],"computeServiceTotal":"","computeDescription":"EC2 instances","forecast":{"status":"Ready","method":"linear","historyDays":30,"horizonDays":31,"total":"900.00","historyThrough":"2024-04-30","computeServiceTotal":"780.00","computeDescription":"EC2"}}]}},"lastSyncTime":"2024-05-01T00:10:00Z","handledRequests":{"sync":"2024-05-01T00:00:00Z"},"execute":{"inUse":true,"machines":1,"creditUsedUSD":"12.00","creditRemainingUSD":"488.00","periodStartTime":"2024-05-01T00:00:00Z","lastError":{"reason":"Quota","message":"no P5 quota","time":"2024-05-01T01:00:00Z"},"keyCheckTime":"2024-05-01T02:00:00Z"},"credits":{"remainingUSD":"900","expireTime":"2025-01-01T00:00:00Z","source":"Stated","statedUSD":"1000","statedTime":"2024-04-01T00:00:00Z","asOfTime":"2024-05-01T00:00:00Z","message":"as stated"},"machinesMayBeRunning":[{"location":"us-east-1a","name":"i-0abc"}]}})"},
      {"Kubernetes CloudAccount", through((CloudAccount*)nullptr),
       R"({"metadata":{"creationTimestamp":null},"spec":{"provider":"Kubernetes","kubernetes":{"namespace":"kelvo-pods","region":"us","gpus":[{"type":"H100-SXM","hourlyUSD":"2.50","nodeSelector":{"gpu.example/model":"h100"}},{"type":"L4","hourlyUSD":"0.40","nodeSelector":{"gpu.example/model":"l4"}}],"scaleUpWaitMinutes":0},"sync":{}},"status":{"inventory":{"instances":0}}})"},
      {"Node", through((Node*)nullptr),
       R"({"kind":"Node","apiVersion":"kelvo.dev/v1","metadata":{"name":"nod_1","creationTimestamp":null},"status":{"reservation":{"project":"team","state":"Active","epoch":2,"loginUser":"kelvo","startsAt":"2024-05-01T00:00:00Z","endsAt":"2024-06-01T00:00:00Z"},"pool":"lab","conditions":[{"type":"Ready","status":"False","lastTransitionTime":"2024-05-01T10:00:00Z","reason":"NoHeartbeat","message":""}],"inventory":{"cpu":64,"memoryMiB":524288,"diskGiB":2000,"gpus":[{"type":"H100","memoryMiB":81559,"driver":"550.54"}],"os":"linux","kelvodVersion":"1.4.0"},"allocatable":{"cpu":60,"memoryMiB":500000,"gpus":{"H100":8}},"utilization":{"gpuPercent":87,"memoryPercent":40},"running":3,"lastHeartbeatTime":"2024-05-01T09:59:00Z","cloudAccount":"aws-main","drainedTime":"2024-05-01T10:01:00Z"}})"},
      {"Offering", through((Offering*)nullptr),
       R"({"kind":"Offering","apiVersion":"kelvo.dev/v1","metadata":{"name":"h100-x8-eu","creationTimestamp":null},"spec":{"category":"GPU","accelerator":{"id":"nvidia-h100-sxm","family":"Hopper","displayName":"H100 SXM","vendor":"NVIDIA","memory":"80Gi","formFactor":"SXM","arch":"sm_90"},"count":8,"regionClass":"eu","interruptible":false,"host":{"cpu":"250m","memory":"256Gi","disk":"2Ti"},"interconnect":"NVLink","multiNode":true,"supports":{"jobs":true,"sandboxes":false,"workspaces":true,"gangs":true,"restrictedEgress":false}},"status":{"priceUSDPerHour":{"from":"18.00","typical":"21.50"},"listPriceUSDPerHour":"24.00","availability":"High","availableNow":3,"startup":{"p50":"1m30s","p90":"5m0s"},"interruptionRatePerHour":"0.01","observedTime":"2024-05-01T10:00:00Z","conditions":[{"type":"Listed","status":"True","lastTransitionTime":null,"reason":"","message":""}]}})"},
      {"EnrollmentToken", through((EnrollmentToken*)nullptr),
       R"({"kind":"EnrollmentToken","apiVersion":"kelvo.dev/v1","metadata":{"name":"tok-1","creationTimestamp":null},"spec":{"pool":"lab","labels":{"rack":"a1","zone":"west"},"ttl":"2h0m0s"},"status":{"expirationTime":"2024-05-01T12:00:00Z","usedTime":"2024-05-01T10:30:00Z","node":"nod_9","token":"kt_secret","installCommand":"curl -fsSL https://get.example | sh"}})"},
      {"Connection", through((Connection*)nullptr),
       R"({"kind":"Connection","apiVersion":"kelvo.dev/v1","metadata":{"name":"data","creationTimestamp":null},"spec":{"type":"S3","secret":"s3-keys","scope":"Project","neon":{"branch":"main"},"wandb":{"entity":"acme","project":"llm","live":true},"s3":{"bucket":"datasets","prefix":"raw/","region":"eu-west-1","endpoint":"https://s3.example"},"region":"eu"},"status":{"phase":"Ready","observedGeneration":4,"reason":"Verified","message":"ok","egressHosts":["s3.example"],"lastVerifiedTime":"2024-05-01T10:00:00Z","installURL":"https://github.example/apps/kelvo","externalId":"inst-9","github":{"account":"acme","installationId":9007199254740993,"repositories":["acme/llm"]}}})"},
  };
  // Compares raw text, not parsed JSON, so a reordered key, an added space or a differently
  // printed number fails too. A failing case doesn't keep the later ones from running.
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.json), c.json) << c.name;
}

// Each decode is an ASSERT because the expectations after it read the decoded record. A failed one
// ends the whole test, including the unrelated blocks further down, while a failed EXPECT lets
// them continue.
TEST(CapacityRecords, EdgeCases) {
  // A Node has no spec; its status writes pool and running also when empty,
  // and a spec in its input is ignored.
  Node node;
  // The unknown key is skipped without an error, so this decode has to succeed, not merely leave
  // the status usable.
  ASSERT_TRUE(records::fromJSON(R"({"spec":{"x":1},"status":{"pool":"","running":0}})", node));
  // Only pool and running were in the input, yet metadata, inventory, allocatable and utilization
  // come back with their zero values, because they are written unconditionally. The spec is gone,
  // and kind and apiVersion stay out since nothing set them.
  EXPECT_EQ(records::toJSON(node),
            R"({"metadata":{"creationTimestamp":null},"status":{"pool":"","inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0},"allocatable":{"cpu":0,"memoryMiB":0},"utilization":{"gpuPercent":0,"memoryPercent":0},"running":0}})");

  // The defaults tell an explicit 0 from an absent wait; so does the wire.
  KubernetesAccount k;
  // Two empties in one input that fare differently: the 0 is kept as a present value, while the
  // empty list can't be told from a missing one after decoding.
  ASSERT_TRUE(records::fromJSON(R"({"namespace":"kelvo","gpus":[],"scaleUpWaitMinutes":0})", k));
  EXPECT_EQ(k.Namespace, "kelvo");
  // Compared with an engaged optional to make the point that the value is present and zero, not
  // absent.
  EXPECT_EQ(k.ScaleUpWaitMinutes, std::optional<std::int32_t>(0));
  // The list went in as [] and comes out as null, so an empty list does not round-trip byte for
  // byte; scaleUpWaitMinutes does, even at 0.
  EXPECT_EQ(records::toJSON(k), R"({"namespace":"kelvo","gpus":null,"scaleUpWaitMinutes":0})");
  // The assignment runs before the call and yields k itself, so decoding starts from a cleared
  // record. Without it the 0 from the previous decode could remain and the has_value check would
  // not prove that an absent key leaves the wait unset.
  ASSERT_TRUE(records::fromJSON(R"({"namespace":"kelvo"})", k = {}));
  EXPECT_FALSE(k.ScaleUpWaitMinutes.has_value());
  EXPECT_EQ(records::toJSON(k), R"({"namespace":"kelvo","gpus":null})");

  // An optional text and flag are written when present, even empty or false.
  CloudSpendPoint point{"2024-04-30", "", false, false};
  // The initializers are positional: day, cost, estimated, complete. Passing "" and false engages
  // the two optionals, so cost and estimated are written; reordering the record's fields would
  // change what this line builds.
  EXPECT_EQ(records::toJSON(point), R"({"day":"2024-04-30","cost":"","estimated":false,"complete":false})");
  // With only the day given, cost and estimated stay unset and their keys vanish. The flag
  // complete is not optional, so its false is still written.
  EXPECT_EQ(records::toJSON(CloudSpendPoint{"2024-04-30"}), R"({"day":"2024-04-30","complete":false})");
  // The contrast to cost above: monthToDateUSD has no omission rule, so it is written as ""
  // although nobody set it, and the unset time becomes null. The unset report is left out.
  EXPECT_EQ(records::toJSON(CloudSpendSummary{}), R"({"monthToDateUSD":"","asOfTime":null})");

  // Decoding takes any combination of bindings; the admission rules refuse them.
  CloudAccountSpec spec;
  // The provider says AWS while gcp and kubernetes are bound as well, and the kubernetes binding
  // even lacks its gpus list. Decoding checks neither the match with the provider nor
  // completeness.
  ASSERT_TRUE(records::fromJSON(R"({"provider":"AWS","aws":{"accountId":"123456789012"},"gcp":{"projectIds":["p-123456"]},"kubernetes":{"namespace":"x"}})", spec));
  // A binding tests true once its key was present in the input. Azure was not mentioned and stays
  // unset, which shows that the other three were set by their keys and not by default.
  EXPECT_TRUE(spec.AWS && spec.GCP && spec.Kubernetes && !spec.Azure);

  // An offering's quantities are written in Kubernetes' canonical form, its
  // startup durations in Go's notation.
  OfferingHost host;
  // The cpu arrives as a JSON number and the memory as a string; a quantity accepts both.
  ASSERT_TRUE(records::fromJSON(R"({"cpu":0.5,"memory":"2048Gi"})", host));
  // Output is always a string with the suffix that keeps the number whole: 0.5 is 500 thousandths,
  // hence "500m", and 2048Gi is 2 x 1024Gi, hence "2Ti". The unset disk is omitted.
  EXPECT_EQ(records::toJSON(host), R"({"cpu":"500m","memory":"2Ti"})");
  OfferingStartup startup;
  // Neither input is in the form that is written back, so the comparison below exercises the
  // conversion and not just a copy of the text.
  ASSERT_TRUE(records::fromJSON(R"({"p50":"90s","p90":"0.5h"})", startup));
  // 90 seconds become one minute and 30 seconds. Half an hour becomes "30m0s": lower units are
  // spelled out even when zero, and hours are dropped when there are none.
  EXPECT_EQ(records::toJSON(startup), R"({"p50":"1m30s","p90":"30m0s"})");

  // A status is strict about its types and names where it fails.
  PoolStatus status;
  // The quoted "4" would be a valid count as a number; it is not converted. The mistake sits three
  // levels down, inside a map, to exercise the path in the message.
  auto st = records::fromJSON(R"({"capacity":{"gpus":{"H100":{"free":"4"}}}})", status);
  // Guards the next line, which may read the error only if decoding really failed.
  ASSERT_FALSE(st);
  // The message names the record that directly owns the field, DeviceCounts, followed by the keys
  // from the root down to it. The map key H100 is not part of the path. The wording follows Go's
  // encoding/json, so a change to it is visible to whoever matches on the text.
  EXPECT_EQ(st.error().what(),
            "json: cannot unmarshal string into Go struct field DeviceCounts.capacity.gpus.free of type int32");
}

}  // namespace
}  // namespace kelvo::api::v1
