// The records the client decodes: their empty encodings, the wire's edge
// cases, type strictness, and a server's Workspace through the scheme.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/pool.h"
#include "api/kelvo/v1/register.h"
#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/workspace.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "tests/api/kelvo/v1/record_checks.h"

namespace kelvo::api::v1 {
namespace {

// What is always written and what is left out, record by record: records,
// times (null), durations ("0s") and always-written lists (null) stay.
TEST(Records, EmptyEncodings) {
  // A key in a row's text is one written even at its zero value. Nested records repeat their own
  // text, so a new always-written field in HostReservation changes three rows: its own,
  // ReservedHostStatus and ReservedHost. Metadata differs by record: CloudAccountInventory writes
  // it as {}, while Workspace, ReservedHost and Volume write a null creationTimestamp.
  const Golden goldens[] = {
      row<Resources>("Resources", R"({})"),
      row<SecretKeySelector>("SecretKeySelector", R"({"name":"","key":""})"),
      row<EnvVarSource>("EnvVarSource", R"({})"),
      row<EnvVar>("EnvVar", R"({"name":""})"),
      row<Egress>("Egress", R"({})"),
      row<Network>("Network", R"({"egress":{}})"),
      row<Placement>("Placement", R"({})"),
      row<ImageProcess>("ImageProcess", R"({})"),
      row<ImageStatus>("ImageStatus", R"({})"),
      row<DurationBand>("DurationBand", R"({})"),
      row<CostSegments>("CostSegments", R"({})"),
      row<Cost>("Cost", R"({})"),
      row<USDBand>("USDBand", R"({})"),
      row<StartupEstimate>("StartupEstimate", R"({})"),
      row<PlacementPreview>("PlacementPreview", R"({})"),
      row<EstimateWarning>("EstimateWarning", R"({"code":""})"),
      row<BlockingReason>("BlockingReason", R"({"code":""})"),
      row<Estimate>("Estimate", R"({})"),
      row<WorkspaceSchedule>("WorkspaceSchedule", R"({})"),
      row<WorkspaceSpec>("WorkspaceSpec", R"({"resources":{},"network":{"egress":{}},"placement":{}})"),
      row<WorkspaceReservation>("WorkspaceReservation", R"({"startsAt":null,"endsAt":null,"state":"","epoch":0})"),
      row<WorkspaceSession>("WorkspaceSession", R"({"attempt":""})"),
      row<WorkspaceSessionReceipt>("WorkspaceSessionReceipt", R"({"attempt":"","billedSeconds":0})"),
      row<WorkspaceSSHConnect>("WorkspaceSSHConnect", R"({"host":"","command":""})"),
      row<WorkspaceURL>("WorkspaceURL", R"({"url":""})"),
      row<WorkspaceConnect>("WorkspaceConnect", R"({})"),
      row<WorkspaceEndpoint>("WorkspaceEndpoint", R"({"name":"","port":0,"url":""})"),
      row<WorkspaceHome>("WorkspaceHome", R"({"volume":""})"),
      row<WorkspaceStatus>("WorkspaceStatus", R"({})"),
      row<HostReservation>("HostReservation", R"({"project":"","state":"","epoch":0,"loginUser":"","startsAt":null,"endsAt":null})"),
      row<NodeGPU>("NodeGPU", R"({"type":"","memoryMiB":0})"),
      row<NodeInventory>("NodeInventory", R"({"cpu":0,"memoryMiB":0,"diskGiB":0})"),
      row<ReservedHostConnect>("ReservedHostConnect", R"({"host":"","command":"","hostKey":"","loginUser":""})"),
      row<ReservedHostStatus>("ReservedHostStatus", R"({"reservation":{"project":"","state":"","epoch":0,"loginUser":"","startsAt":null,"endsAt":null},"inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0}})"),
      row<VolumeUploadSource>("VolumeUploadSource", R"({})"),
      row<HuggingFaceSource>("HuggingFaceSource", R"({"repo":""})"),
      row<VolumeGitSource>("VolumeGitSource", R"({"repo":""})"),
      row<URLSource>("URLSource", R"({"url":""})"),
      row<S3Source>("S3Source", R"({"uri":"","connection":""})"),
      row<ConnectionQuerySource>("ConnectionQuerySource", R"({"connection":"","sql":""})"),
      row<VolumeSource>("VolumeSource", R"({})"),
      row<VolumeSpec>("VolumeSpec", R"({})"),
      row<VolumeStorage>("VolumeStorage", R"({"bytes":0,"billedBytes":0})"),
      row<VolumeHolder>("VolumeHolder", R"({"attempt":"","epoch":0})"),
      row<VolumeImport>("VolumeImport", R"({})"),
      row<VolumeStatus>("VolumeStatus", R"({})"),
      row<VolumeUploadRequest>("VolumeUploadRequest", R"({"mode":""})"),
      row<VolumeGrantCredentials>("VolumeGrantCredentials", R"({"accessKeyId":"","secretAccessKey":""})"),
      row<VolumeGrant>("VolumeGrant", R"({"endpoint":"","bucket":"","prefix":"","credentials":{"accessKeyId":"","secretAccessKey":""},"repositoryKey":null,"expirationTime":null})"),
      row<VolumeUpload>("VolumeUpload", R"({"id":"","mode":"","phase":""})"),
      row<VolumeSnapshotRef>("VolumeSnapshotRef", R"({"snapshotId":""})"),
      row<VolumeUploadCommit>("VolumeUploadCommit", R"({"commit":null})"),
      row<VolumeRevision>("VolumeRevision", R"({"revision":0,"time":null,"size":0,"files":0,"origin":""})"),
      row<VolumeRevisionList>("VolumeRevisionList", R"({"items":null})"),
      row<PoolBand>("PoolBand", R"({"p50":0,"p90":0})"),
      row<PoolForecastSlot>("PoolForecastSlot", R"({"startTime":null,"demandGPUs":{"p50":0,"p90":0},"freeGPUs":{"p50":0,"p90":0},"capacityGPUs":0})"),
      row<PoolForecast>("PoolForecast", R"({"horizon":"0s","generatedTime":null,"modelVersion":"","peakDemandGPUs":{"p50":0,"p90":0},"slots":null})"),
      row<PoolUtilization>("PoolUtilization", R"({"window":"0s","gpuPercent":0})"),
      row<PoolUtilizationLedger>("PoolUtilizationLedger", R"({"busy":"","kelvo":"","idle":"","offline":""})"),
      row<PoolHourUtilization>("PoolHourUtilization", R"({"startTime":null})"),
      row<PoolHostUtilization>("PoolHostUtilization", R"({"node":"","hours":null})"),
      row<PoolUtilizationReport>("PoolUtilizationReport", R"({"summary":{"window":"0s","gpuPercent":0},"ledger":{"busy":"","kelvo":"","idle":"","offline":""}})"),
      row<PoolRecommendation>("PoolRecommendation", R"({"id":"","kind":"","state":"","rationale":"","confidencePercent":0,"createdTime":null,"expirationTime":null})"),
      row<CloudInstance>("CloudInstance", R"({"id":"","region":"","instanceType":"","state":""})"),
      row<CloudGPUInventory>("CloudGPUInventory", R"({"model":"","gpus":0,"instances":0,"regions":null})"),
      row<CloudSpendDay>("CloudSpendDay", R"({"day":"","service":"","cost":"","currency":""})"),
      row<CloudOfferingRegion>("CloudOfferingRegion", R"({"region":"","hourlyUSD":""})"),
      row<CloudOffering>("CloudOffering", R"({"instanceType":"","hourlyUSD":"","creditHours":"","regions":null})"),
      row<CloudRunningMachine>("CloudRunningMachine", R"({"name":"","instanceType":"","region":"","state":"","hourlyUSD":"","sinceTime":null})"),
      row<CloudAccountInventory>("CloudAccountInventory", R"({"metadata":{},"resource":""})"),
      row<Workspace>("Workspace", R"({"metadata":{"creationTimestamp":null},"spec":{"resources":{},"network":{"egress":{}},"placement":{}},"status":{}})"),
      row<ReservedHost>("ReservedHost", R"({"metadata":{"creationTimestamp":null},"status":{"reservation":{"project":"","state":"","epoch":0,"loginUser":"","startsAt":null,"endsAt":null},"inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0}}})"),
      row<Volume>("Volume", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"),
  };
  expectGoldens(goldens);
}

TEST(Records, EdgeCases) {
  // An ASSERT inside a lambda returns from that lambda alone, so a failed case does not stop the
  // ones after it.
  const Check cases[] = {
      {"an upload request with only a mode writes the mode alone",
       [] {
         EXPECT_EQ(records::toJSON(VolumeUploadRequest{"Write"}), R"({"mode":"Write"})");
         // The initialisers are positional: mode, baseRevision, revision. Swapping the two
         // optional numbers in the record would still compile but would write 3 under the other
         // key.
         VolumeUploadRequest read{"Read", std::nullopt, 3};
         EXPECT_EQ(records::toJSON(read), R"({"mode":"Read","revision":3})");
         // A base revision of 0 that was set is written, while an unset one is left out. The
         // optional's presence decides, not its value.
         EXPECT_EQ(records::toJSON(VolumeUploadRequest{"Clear", 0, std::nullopt}), R"({"mode":"Clear","baseRevision":0})");
       }},
      {"a grant's repository key is Base64 bytes; credentials and key always written",
       [] {
         VolumeGrant g;
         ASSERT_TRUE(records::fromJSON(
             R"({"endpoint":"https://s3.example","bucket":"b","prefix":"p/","credentials":{"accessKeyId":"AK","secretAccessKey":"SK"},"repositoryKey":"AAEC","expirationTime":"2024-05-01T10:00:00Z"})",
             g));
         // Four Base64 characters carry 24 bits: A, A, E, C are 0, 0, 4, 2, which regroup into the
         // bytes 0, 1, 2.
         EXPECT_EQ(g.RepositoryKey, (records::Bytes{0, 1, 2}));
         EXPECT_EQ(g.Credentials.SecretAccessKey, "SK");
         // The output equals the input text, so the key is encoded back to Base64 and the
         // whole-second UTC time is unchanged.
         EXPECT_EQ(records::toJSON(g),
                   R"({"endpoint":"https://s3.example","bucket":"b","prefix":"p/","credentials":{"accessKeyId":"AK","secretAccessKey":"SK"},"repositoryKey":"AAEC","expirationTime":"2024-05-01T10:00:00Z"})");
         VolumeUpload u;
         // The '*' is outside the Base64 alphabet and sits at offset 3, counted from zero within
         // the string, which is the position the error reports. The error names the record that
         // holds the field, VolumeGrant, while the path starts at the outer document with "grant".
         auto st = records::fromJSON(R"({"id":"up1","grant":{"repositoryKey":"AAE*"}})", u);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().what(),
                   "json: cannot unmarshal string into Go struct field VolumeGrant.grant.repositoryKey of type []uint8: "
                   "illegal base64 data at input byte 3");
       }},
      {"a reserved host always writes its status with reservation and inventory",
       [] {
         ReservedHost h;
         // The input has no status and carries a spec the record does not know. Writing it back
         // drops the spec, adds the zero status in full and gives the metadata a null
         // creationTimestamp.
         ASSERT_TRUE(records::fromJSON(R"({"kind":"ReservedHost","metadata":{"name":"nod_1"},"spec":{"x":1}})", h));
         EXPECT_EQ(records::toJSON(h),
                   R"({"kind":"ReservedHost","metadata":{"name":"nod_1","creationTimestamp":null},"status":{"reservation":{"project":"","state":"","epoch":0,"loginUser":"","startsAt":null,"endsAt":null},"inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0}}})");
       }},
      {"capacityGPUs fills CapacityGPU; capacityGPU is ignored",
       [] {
         PoolForecastSlot s;
         // The two keys differ by one letter and carry different numbers, so 16.5 shows which of
         // them was read.
         ASSERT_TRUE(records::fromJSON(R"({"capacityGPU":3,"capacityGPUs":16.5})", s));
         EXPECT_EQ(s.CapacityGPU, 16.5);
         // The assignment resets s before the decode and passes s itself, so the 16.5 of the first
         // decode cannot be what the next line sees.
         ASSERT_TRUE(records::fromJSON(R"({"capacityGPU":3})", s = {}));
         EXPECT_EQ(s.CapacityGPU, 0);
       }},
      {"a commit without a snapshot still writes commit, as null",
       [] {
         EXPECT_EQ(records::toJSON(VolumeUploadCommit{}), R"({"commit":null})");
         // Positional again: snapshot id, bytes, files. The two numbers are written here because
         // they are set; an empty VolumeSnapshotRef writes its id alone.
         VolumeUploadCommit c{VolumeSnapshotRef{"snap1", 10, 2}};
         EXPECT_EQ(records::toJSON(c), R"({"commit":{"snapshotId":"snap1","bytes":10,"files":2}})");
       }},
  };
  runChecks(cases);
}

// As a server sends it: the GPU and secrets in their short forms,
// fractional-second times with offsets, raw values, unknown keys.
const char* const kWorkspace = R"({
  "apiVersion": "kelvo.dev/v1", "kind": "Workspace",
  "metadata": {"name": "dev", "namespace": "team", "uid": "u-1", "resourceVersion": "42", "generation": 3,
               "creationTimestamp": "2024-05-01T10:00:00.123456Z", "labels": {"kelvo.dev/created-by": "usr_1"},
               "managedFields": [{"manager": "kelvo"}]},
  "spec": {
    "image": "ghcr.io/acme/dev:1",
    "resources": {"gpu": "H100:8", "cpu": "8", "memory": "64Gi", "disk": "1000Gi", "nodes": 1},
    "volume": "home", "tools": ["SSH", "VSCode"], "sshKeys": ["laptop"],
    "schedule": {"stopAt": "2024-05-02T18:00:00+02:00"}, "idleTimeout": "90m",
    "env": [{"name": "A", "value": "1"}, {"name": "B", "valueFrom": {"secretKeyRef": {"name": "db", "key": "pw"}}}],
    "secrets": ["db", {"name": "api", "version": 3}],
    "network": {"egress": {"policy": "AllowList", "allow": ["pypi.org"]}},
    "placement": {"regions": ["eu"], "queueTimeout": "10m", "dedicated": false},
    "maxCostUSD": "", "state": "Running", "futureField": {"x": 1}
  },
  "status": {
    "observedGeneration": 3, "phase": "Running",
    "conditions": [{"type": "Ready", "status": "True", "lastTransitionTime": "2024-05-01T10:05:00.9Z", "reason": "Up",
                    "message": "ok"}],
    "session": {"attempt": "att_1", "startTime": "2024-05-01T10:01:00Z"},
    "lastSession": {"attempt": "att_0", "billedSeconds": 3600},
    "connect": {"ssh": {"host": "dev.team.ssh.example", "command": "ssh dev", "hostKey": "ssh-ed25519 AAAAC3"}},
    "estimate": {"costUSD": {"p50": "1.20", "p90": "2.00"}, "topology": {"nodes": 1, "gpusPerNode": 8, "note": 1.50},
                 "placementPreview": {"explain": [{"offering": "a", "score": 1e2}]}},
    "handledRequests": {"start": "2024-05-01T10:00:00Z"}
  }
})";

// Follows the path of an object that arrives as a parsed tree: the scheme picks the C++ type, the
// test checks the decoded fields, then writes the object back and compares the whole text. A
// second decode straight from the text shows where the two routes differ.
TEST(Records, WorkspaceThroughTheScheme) {
  kube::Scheme scheme;
  ASSERT_TRUE(addToScheme(scheme));
  // A nlohmann::json object keeps its keys sorted by name, not in the order of the text. Record
  // fields are not affected, since they are written in declaration order, but raw values that pass
  // through this tree come out with sorted keys.
  auto obj = scheme.convert(nlohmann::json::parse(kWorkspace));
  ASSERT_TRUE(obj) << obj.error().what();
  // The cast gives null if the scheme built some other type, so the check after it must stop the
  // test before typed is used.
  auto* typed = dynamic_cast<kube::Typed<Workspace>*>(obj->get());
  ASSERT_NE(typed, nullptr);
  // Refers into the object obj holds, so obj must stay alive and unreplaced for the rest of the
  // test.
  const Workspace& w = typed->value;
  EXPECT_EQ(w.metadata.namespace_, "team");
  // Stops the test here because the next lines read through the optional.
  ASSERT_TRUE(w.spec.Resources.GPU.has_value());
  // The short form "H100:8" splits at the colon into a list with one type and a count of 8; it is
  // written back as an object with both.
  EXPECT_EQ(w.spec.Resources.GPU->type, std::vector<std::string>{"H100"});
  EXPECT_EQ(w.spec.Resources.GPU->count, 8);
  // Gi is a binary suffix: 64 × 2^30 = 68719476736 bytes.
  EXPECT_EQ(w.spec.Resources.Memory->Value(), 64ll << 30);
  ASSERT_EQ(w.spec.Secrets.size(), 2u);
  // A bare string is a mount by name with no version, and it is written back as {"name":"db"}
  // without a version key.
  EXPECT_EQ(w.spec.Secrets[0], (SecretMount{"db", std::nullopt}));
  EXPECT_EQ(w.spec.Secrets[1], (SecretMount{"api", 3}));
  EXPECT_EQ(w.spec.Env[1].ValueFrom->SecretKeyRef->Key, "pw");
  // 18:00 at +02:00 is 16:00 UTC. The offset itself is not kept, so writing the time back gives
  // the Z form.
  EXPECT_EQ(w.spec.Schedule->StopAt->String(), "2024-05-02T16:00:00Z");
  // An empty string that was sent is kept apart from a missing one. The same holds for the false
  // below, and both keys appear in the written text.
  EXPECT_EQ(w.spec.MaxCostUSD, std::optional<std::string>(""));
  EXPECT_EQ(w.spec.Placement.Dedicated, std::optional<bool>(false));
  EXPECT_EQ(w.status.Connect->SSH->Host, "dev.team.ssh.example");
  // The fraction is cut, not rounded: 10:05:00.9 stays at 10:05:00 and does not become 10:05:01.
  EXPECT_EQ(w.status.Conditions[0].lastTransitionTime.String(), "2024-05-01T10:05:00Z");

  // Written back in declaration order: times in whole UTC seconds, the GPU
  // and secrets in their object forms, present zero optionals kept, unknown
  // keys gone; through a tree, raw values come out re-serialised.
  nlohmann::ordered_json out;
  (*obj)->toJSON(out);
  // The input differs from this text on purpose. "90m" becomes "1h30m0s", managedFields and
  // futureField are gone, and kind comes before apiVersion. Inside topology, gpusPerNode now
  // precedes nodes and 1.50 is 1.5, while the score 1e2 is 100: the marks of a raw value that went
  // through the tree.
  EXPECT_EQ(json::write(out),
            R"({"kind":"Workspace","apiVersion":"kelvo.dev/v1","metadata":{"name":"dev","namespace":"team","uid":"u-1","resourceVersion":"42","generation":3,"creationTimestamp":"2024-05-01T10:00:00Z","labels":{"kelvo.dev/created-by":"usr_1"}},"spec":{"image":"ghcr.io/acme/dev:1","resources":{"gpu":{"type":["H100"],"count":8},"cpu":"8","memory":"64Gi","disk":"1000Gi","nodes":1},"volume":"home","tools":["SSH","VSCode"],"sshKeys":["laptop"],"schedule":{"stopAt":"2024-05-02T16:00:00Z"},"idleTimeout":"1h30m0s","env":[{"name":"A","value":"1"},{"name":"B","valueFrom":{"secretKeyRef":{"name":"db","key":"pw"}}}],"secrets":[{"name":"db"},{"name":"api","version":3}],"network":{"egress":{"policy":"AllowList","allow":["pypi.org"]}},"placement":{"regions":["eu"],"queueTimeout":"10m0s","dedicated":false},"maxCostUSD":"","state":"Running"},"status":{"observedGeneration":3,"phase":"Running","conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-05-01T10:05:00Z","reason":"Up","message":"ok"}],"session":{"attempt":"att_1","startTime":"2024-05-01T10:01:00Z"},"lastSession":{"attempt":"att_0","billedSeconds":3600},"connect":{"ssh":{"host":"dev.team.ssh.example","command":"ssh dev","hostKey":"ssh-ed25519 AAAAC3"}},"estimate":{"costUSD":{"p50":"1.20","p90":"2.00"},"topology":{"gpusPerNode":8,"nodes":1,"note":1.5},"placementPreview":{"explain":[{"offering":"a","score":100}]}},"handledRequests":{"start":"2024-05-01T10:00:00Z"}}})");

  // From the text itself, raw values keep their bytes.
  Workspace fromText;
  ASSERT_TRUE(records::fromJSON(kWorkspace, fromText));
  // Spacing, key order and the trailing zero of 1.50 all survive, so raw values depend on the
  // route by which an object was decoded.
  EXPECT_EQ(fromText.status.Estimate->Topology.text, R"({"nodes": 1, "gpusPerNode": 8, "note": 1.50})");
  EXPECT_EQ(fromText.status.Estimate->PlacementPreview->Explain.text, R"([{"offering": "a", "score": 1e2}])");
  // Only spec is compared. The statuses cannot be equal, because the raw topology and explain
  // texts differ between the two routes.
  EXPECT_EQ(fromText.spec, w.spec);
}

// Quantities may arrive as bare JSON numbers as well as strings, and they are written as strings
// in both cases.
TEST(Records, QuantitiesFromNumbersAsWritten) {
  Resources r;
  // The memory value has 23 digits, beyond a 64-bit integer and beyond the exact range of a
  // double, so it comes back intact only if the digits are taken from the text and not from a
  // parsed number.
  ASSERT_TRUE(records::fromJSON(R"({"cpu":1e3,"memory":12345678901234567890123,"disk":0.5})", r));
  // The exponent form is kept, but a fraction is rewritten in thousandths: 0.5 becomes "500m".
  EXPECT_EQ(records::toJSON(r), R"({"cpu":"1e3","memory":"12345678901234567890123","disk":"500m"})");
  Volume v;
  ASSERT_TRUE(records::fromJSON(R"({"spec":{"size":"10Gi"}})", v));
  // 10 × 2^30, the binary suffix, in contrast to the decimal G below.
  EXPECT_EQ(v.spec.Size->Value(), 10737418240);
  ASSERT_TRUE(records::fromJSON(R"({"spec":{"size":"1.5G"}})", v));
  // G is decimal, so 1.5 × 10^9. The fraction still gives a whole number of bytes.
  EXPECT_EQ(v.spec.Size->Value(), 1500000000);
  // v is reset in the call; otherwise the size left by the decode above could hide what a missing
  // key gives.
  ASSERT_TRUE(records::fromJSON(R"({"spec":{}})", v = {}));
  EXPECT_FALSE(v.spec.Size.has_value());  // no bound
}

// Each wrong value fails naming the record and the path to it.
TEST(Records, TypeStrictness) {
  // Each row pairs a document with its full error text. 2147483648 is one past the largest int32,
  // and the B of "64GB" is not in the suffix letters of the quoted pattern. A duration of 90 is
  // refused because durations are read from strings such as "90m". The GPU row differs from the
  // rest: its message comes without the record or the path.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"status":{"endpoints":[{"port":2147483648}]}})",
       "json: cannot unmarshal number 2147483648 into Go struct field WorkspaceEndpoint.status.endpoints.port of type "
       "int32"},
      {R"({"status":{"observedGeneration":3.5}})",
       "json: cannot unmarshal number 3.5 into Go struct field WorkspaceStatus.status.observedGeneration of type int64"},
      {R"({"status":{"lastSession":{"billedSeconds":"60"}}})",
       "json: cannot unmarshal string into Go struct field WorkspaceSessionReceipt.status.lastSession.billedSeconds of "
       "type int64"},
      {R"({"spec":{"idleTimeout":90}})",
       "json: cannot unmarshal number into Go struct field WorkspaceSpec.spec.idleTimeout of type string"},
      {R"({"spec":{"resources":{"memory":"64GB"}}})",
       "json: cannot unmarshal string into Go struct field Resources.spec.resources.memory of type resource.Quantity: "
       "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"},
      {R"({"spec":{"resources":{"gpu":"H100:x"}}})", R"(gpu "H100:x": the count after ':' must be a number)"},
      {R"({"spec":{"tools":"SSH"}})",
       "json: cannot unmarshal string into Go struct field WorkspaceSpec.spec.tools of type []string"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so nothing a failed decode may have filled in reaches the next
    // one.
    Workspace w;
    auto st = records::fromJSON(c.json, w);
    ASSERT_FALSE(st) << c.json;
    // The whole message is compared, which makes its wording part of what callers can rely on.
    // Changing a type name or the path format breaks these rows.
    EXPECT_EQ(st.error().what(), c.err) << c.json;
  }
  Workspace w;
  auto st = records::fromJSON(R"({"status":{"lastActivityTime":"yesterday"}})", w);
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text. What follows the prefix is the time parser's own explanation
  // and is left unpinned.
  EXPECT_EQ(st.error().what().rfind(
                "json: cannot unmarshal string into Go struct field WorkspaceStatus.status.lastActivityTime of type "
                "v1.Time: ",
                0),
            0u)
      << st.error().what();
  // A null given to a plain value leaves its zero value.
  ASSERT_TRUE(records::fromJSON(R"({"spec":{"image":null,"ephemeral":null},"status":{"phase":null}})", w = {}));
  // Compares the whole record, so the nulls must not have touched any other field either. The
  // decode began from a reset w, since the failed one before it may have left values behind.
  EXPECT_EQ(w, Workspace{});
}

}  // namespace
}  // namespace kelvo::api::v1
