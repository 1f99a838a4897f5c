/*
 * Checks what the API kinds share: their registration in a scheme, the JSON shape of objects and
 * lists, the table of text patterns and the quantities built at start. A scheme is filled by
 * addToScheme and then turns parsed JSON into a typed object chosen by apiVersion and kind. The
 * shape tests compare exact text, so key order and the choice between null, [] and a missing key
 * all count. Each test builds its own scheme or records; they share only the list of kind names.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/agent.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/node.h"
#include "api/kelvo/v1/register.h"
#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/workspace.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/refdata/refdata.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {
namespace {

// The order is that of registration and is compared as such, so a new kind must go in at the
// matching place. It is not strictly alphabetical: AgentRun stands before AgentGroup. The counts
// 33 and 66 below have to change along with it.
const std::vector<std::string> kKinds = {
    "Agent", "AgentRun", "AgentGroup", "App", "Attempt", "Budget", "CloudAccount", "Connection",
    "CreditGrant", "EnrollmentToken", "Environment", "Function", "FunctionCall", "Image",
    "InferenceEndpoint", "Job", "MarketplaceContract", "MarketplaceEntry", "Model", "Node", "Offering",
    "Pipeline", "Pool", "PoolAction", "ReservedHost", "Sandbox", "Secret", "ServiceAccount", "Sweep",
    "TopUp", "Volume", "WebhookEndpoint", "Workspace"};

TEST(Registration, FreshSchemeGetsEveryKindAndListInOrder) {
  kube::Scheme s;
  ASSERT_TRUE(addToScheme(s));
  EXPECT_EQ(schemeBuilder().size(), 33u);
  // The expected list begins with the general meta kinds, followed by each kind and directly after
  // it its list, such as "Agent", "AgentList".
  std::vector<std::string> want = kube::metaKindNames();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    want.push_back(kKinds[i]);
    want.push_back(kKinds[i] + "List");
  }
  auto got = s.kindsFor(kGroupVersion());
  // 33 kinds with one list each make 66 names, on top of the meta kinds.
  EXPECT_EQ(got.size(), 66u + kube::metaKindNames().size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(kGroupVersion().String(), "kelvo.dev/v1");
  // Applying the list again registers the same types again: no error.
  EXPECT_TRUE(addToScheme(s));
}

TEST(Registration, StopsAtTheFirstFailingEntry) {
  kube::SchemeBuilder b;
  int ran = 0;
  b.add([&](kube::Scheme&) -> Status { ++ran; return {}; });
  b.add([&](kube::Scheme&) -> Status { ++ran; return fail(newError("boom")); });
  b.add([&](kube::Scheme&) -> Status { ++ran; return {}; });
  kube::Scheme s;
  auto st = b.addToScheme(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "boom");
  // The first entry and the failing second one ran, the third did not: registration ends at the
  // first error and hands that error back unchanged.
  EXPECT_EQ(ran, 2);
}

TEST(Registration, ConvertsUnstructuredObjects) {
  kube::Scheme s;
  ASSERT_TRUE(addToScheme(s));
  // The input is already parsed JSON, not text. The scheme uses apiVersion and kind to find the
  // C++ type and then fills it.
  auto obj = s.convert(nlohmann::json::parse(
      R"({"apiVersion":"kelvo.dev/v1","kind":"Agent","metadata":{"name":"a","labels":{"x":"y"}},"spec":{"model":{"name":"m"}},"status":{"phase":"Ready"}})"));
  ASSERT_TRUE(obj) << obj.error().what();
  // The cast gives null if the scheme built another type. The pointer is only borrowed: obj goes
  // on owning the object and must outlive it.
  auto* agent = dynamic_cast<kube::Typed<Agent>*>(obj->get());
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->value.metadata.name, "a");
  // An ordered_json keeps keys in the order they were added, whereas plain nlohmann::json sorts
  // them, which would hide the order under test.
  nlohmann::ordered_json out;
  (*obj)->toJSON(out);
  // An Agent has no status: the key is ignored on the way in and never written.
  EXPECT_EQ(json::write(out),
            R"({"kind":"Agent","apiVersion":"kelvo.dev/v1","metadata":{"name":"a","creationTimestamp":null,"labels":{"x":"y"}},"spec":{"network":{"egress":{}},"model":{"name":"m"}}})");

  auto unknown = s.convert(nlohmann::json::parse(R"({"apiVersion":"kelvo.dev/v1","kind":"Nope"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "no kind \"Nope\" is registered for version \"kelvo.dev/v1\"");
  // The kind is known but its name is a number, so the decoder's error comes through, with the
  // path metadata.name.
  auto bad = s.convert(nlohmann::json::parse(R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":5}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "json: cannot unmarshal number into Go struct field ObjectMeta.metadata.name of type string");
}

TEST(ObjectShape, EmptyObjectsAndLists) {
  // With no type information set, the kind and apiVersion keys are left out entirely.
  EXPECT_EQ(records::toJSON(Job{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"resources":{},"placement":{},"network":{"egress":{}},"recovery":{"checkpoint":{}}},"status":{}})");
  EXPECT_EQ(records::toJSON(Agent{}), R"({"metadata":{"creationTimestamp":null},"spec":{"network":{"egress":{}},"model":{}}})");
  EXPECT_EQ(records::toJSON(Node{}),
            R"({"metadata":{"creationTimestamp":null},"status":{"pool":"","inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0},"allocatable":{"cpu":0,"memoryMiB":0},"utilization":{"gpuPercent":0,"memoryPercent":0},"running":0}})");
  EXPECT_EQ(records::toJSON(ReservedHost{}),
            R"({"metadata":{"creationTimestamp":null},"status":{"reservation":{"project":"","state":"","epoch":0,"loginUser":"","startsAt":null,"endsAt":null},"inventory":{"cpu":0,"memoryMiB":0,"diskGiB":0}}})");
  // An empty item list is written as [], unlike the stages of an empty PipelineSpec, which are
  // null.
  EXPECT_EQ(records::toJSON(VolumeList{}), R"({"metadata":{},"items":[]})");
  WorkspaceList wl;
  wl.typeMeta = {"WorkspaceList", "kelvo.dev/v1"};
  // Growing the vector adds one default Workspace. It is written without kind and apiVersion,
  // which only the list around it carries here.
  wl.items.resize(1);
  EXPECT_EQ(records::toJSON(wl),
            R"({"kind":"WorkspaceList","apiVersion":"kelvo.dev/v1","metadata":{},"items":[{"metadata":{"creationTimestamp":null},"spec":{"resources":{},"network":{"egress":{}},"placement":{}},"status":{}}]})");
}

TEST(ObjectShape, RoundTripKeepsMetadataAndBodies) {
  // The text is compact and in the writer's own key order, so it can be compared directly with the
  // output.
  const std::string in =
      R"({"kind":"Job","apiVersion":"kelvo.dev/v1","metadata":{"name":"train","namespace":"default","uid":"u1","resourceVersion":"7","generation":2,"creationTimestamp":"2024-05-01T10:00:00Z","deletionTimestamp":"2024-05-02T00:00:00Z","labels":{"a":"1"},"annotations":{"kelvo.dev/last-applied":"{}"},"ownerReferences":[{"apiVersion":"kelvo.dev/v1","kind":"Sweep","name":"s","uid":"u0","controller":true}],"finalizers":["f"]},"spec":{"image":"x","resources":{"gpu":{"type":["H100"],"count":8}},"placement":{},"network":{"egress":{}},"recovery":{"checkpoint":{}}},"status":{"phase":"Running"}})";
  Job job;
  ASSERT_TRUE(records::fromJSON(in, job));
  // The trailing underscore is there because namespace is a C++ keyword; the JSON key has none.
  EXPECT_EQ(job.metadata.namespace_, "default");
  ASSERT_TRUE(job.metadata.deletionTimestamp.has_value());
  EXPECT_EQ(records::toJSON(job), in);
}

TEST(Patterns, CompiledInOrderWithRE2Semantics) {
  EXPECT_EQ(patternText(Pattern::Sha256Digest), "^sha256:[0-9a-f]{64}$");
  EXPECT_EQ(patternText(Pattern::ParameterCount), "(?i)(?:^|[^a-z0-9])(\\d+)b(?:$|[^a-z0-9])");
  EXPECT_EQ(patternText(Pattern::DecimalAmount2), "^[0-9]+(\\.[0-9]{1,6})?$");
  // The cases sit at the borders of the patterns. A final newline is refused, as $ in RE2 means
  // the end of the text. In "model-7b_x" the underscore counts as a border, but the x in "x70b"
  // does not. "0000000001" fails as an amount below a billion for its ten digits, although its
  // value is 1.
  struct Case {
    Pattern p;
    const char* text;
    bool match;
  } cases[] = {
      {Pattern::AWSAccountID, "123456789012", true},
      {Pattern::AWSAccountID, "123456789012\n", false},
      {Pattern::AWSAccountID, "12345678901", false},
      {Pattern::ParameterCount, "Llama-70B-chat", true},
      {Pattern::ParameterCount, "llama-70b", true},
      {Pattern::ParameterCount, "70b", true},
      {Pattern::ParameterCount, "70bx", false},
      {Pattern::ParameterCount, "x70b", false},
      {Pattern::ParameterCount, "model-7b_x", true},
      {Pattern::PythonVersion, "3.10", true},
      {Pattern::PythonVersion, "3.13", true},
      {Pattern::PythonVersion, "3.14", false},
      {Pattern::PositiveUSD, "0.000001", true},
      {Pattern::PositiveUSD, "1.", false},
      {Pattern::PositiveUSD, "1.1234567", false},
      {Pattern::AmountBelowBillion, "0000000001", false},
      {Pattern::AmountBelowBillion, "999999999.5", true},
      {Pattern::AmountBelowBillion, "1000000000", false},
      {Pattern::MaxRateUSDPerHour, "000000001", true},
      {Pattern::LowerUUID, "0a1b2c3d-0000-4000-8000-00000000000f", true},
      {Pattern::LowerUUID, "0A1B2C3D-0000-4000-8000-00000000000F", false},
      {Pattern::AzureRegion, "eastus", true}, {Pattern::AzureRegion, "e1", false},
      {Pattern::GCPProjectID, "my-project-1", true}, {Pattern::GCPProjectID, "my-project-", false},
      {Pattern::CountryKey, "us", true}, {Pattern::CountryKey, "usa", false},
      {Pattern::GPUModel, "H100", true}, {Pattern::GPUModel, "h100", false},
      {Pattern::Scope, "*:read", true}, {Pattern::Scope, "jobs:write", true}, {Pattern::Scope, "jobs", false},
      {Pattern::EventType, "job.*", true}, {Pattern::EventType, "*", true}, {Pattern::EventType, "Job.x", false},
      {Pattern::SemanticVersion, "1.2.3-rc.1+b5", true}, {Pattern::SemanticVersion, "01.2.3", false},
      {Pattern::ModuleAttribute, "pkg.mod:attr", true},
      {Pattern::ImageTag, "v1.0_x-y", true}, {Pattern::ImageTag, ".v1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patternMatches(c.p, c.text), c.match) << patternName(c.p) << " " << c.text;
  }
  // The hyphen and the B belong to the match but lie outside the group, so only the digits are
  // returned.
  EXPECT_EQ(patternCapture(Pattern::ParameterCount, "Llama-70B-chat"), "70");
  // Compares the characters; a plain EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(patternName(Pattern::PositiveUSD), "PositiveUSD");
}

// Every start pays for these: none may need RE2 (see the refdata tests for
// their equality with RE2).
TEST(Patterns, BuiltWithoutRE2) {
  // The cast relies on the enum values running from 0 to kPatternCount - 1 without gaps.
  for (int i = 0; i < kPatternCount; ++i) {
    auto p = refdata::Pattern::compile("table", patternText(static_cast<Pattern>(i)));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->onRE2()) << patternName(static_cast<Pattern>(i));
  }
}

TEST(Quantities, TheTenParseAtStart) {
  std::vector<std::string> got;
  for (const auto& q : startupQuantities()) got.push_back(q.String());
  // Comparing whole vectors fixes the number, the order and the spelling, so a quantity must print
  // in the same unit as listed.
  EXPECT_EQ(got, (std::vector<std::string>{"250m", "64", "256Gi", "200Gi", "128Mi", "50Gi", "1Gi", "10Ti",
                                           "80Gi", "2Ti"}));
}

}  // namespace
}  // namespace kelvo::api::v1
