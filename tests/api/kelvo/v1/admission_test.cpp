// The defaults and admission rules of Pools, EnrollmentTokens, CloudAccounts
// and PoolActions. A row is a manifest's spec and the whole ordered list of
// field errors its kind's validator returns, as Kubernetes prints them.
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/admission.h"
#include "internal/kube/validation.h"

namespace kelvo::api::v1 {
namespace {

using Errors = std::vector<std::string>;

// The explanation that ends each error for a USD amount. Expected errors are built from it, so a
// change of wording in the validator needs one change here, plus the length checked in the
// PositiveUSD test.
const std::string kUSD =
    "a positive amount under $1,000,000,000 with at most 6 fractional digits, for example \"500.00\"";

// Wraps a spec in the smallest manifest, with the name x, and decodes it through the same JSON
// reader for each kind. The check is EXPECT and not ASSERT because a fatal assertion cannot be
// used in a function that returns a value; after a failed decode the test goes on with whatever k
// holds.
template <class K>
K kindOf(const std::string& spec) {
  K k;
  auto st = records::fromJSON(R"({"metadata":{"name":"x"},"spec":)" + spec + "}", k);
  EXPECT_TRUE(st) << spec << ": " << st.error().what();
  return k;
}

// Renders the errors in the order the validator returned them. Comparing the result with a vector
// therefore checks the order and number of errors as well as their text.
Errors texts(const kube::field::ErrorList& list) {
  Errors out;
  for (const auto& e : list) out.push_back(e.String());
  return out;
}

// One case of a table. Rows that leave out the last member are validated after defaulting; a
// trailing false shows what the validator says about the spec exactly as written.
struct Row {
  std::string spec;
  Errors want;
  bool defaults = true;  // validated after SetDefaults, as the admission side does
};

// Defaults must be filled before Validate, because the validator treats an empty enum field as an
// unsupported value. The failure message prints the spec and the mode, since the same spec can
// appear in both.
template <class K>
void check(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    K k = kindOf<K>(r.spec);
    if (r.defaults) SetDefaults(k);
    EXPECT_EQ(texts(Validate(k)), r.want) << r.spec << (r.defaults ? " (with defaults)" : " (without defaults)");
  }
}

// Joins n copies with commas, ready to go between the brackets of a JSON array. For example,
// repeat("a", 3) gives a,a,a, and n = 0 gives an empty string.
std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
  return out;
}

// ---- Pools -------------------------------------------------------------------

TEST(PoolAdmission, RulesInOrder) {
  // Leaves everything but the policies empty. The defaults fill the rest with valid values, so any
  // error must come from the policies.
  auto policy = [](const std::string& p) { return R"({"act":{"policies":[)" + p + "]}}"; };
  // The range rows sit on either side of the limits: 24h and 720h pass, while 24h0m1s and 720h0m1s
  // fail. A waitTimeout of 0s is refused because defaults replace only an absent duration, not a
  // zero one. With defaults off, {} gives errors for the four enum fields but none for waitTimeout
  // or horizon, so absent durations pass. Errors print durations in the long form, 12h as 12h0m0s.
  std::vector<Row> rows = {
      {"{}", {}},
      {R"({"routing":{"mode":"Only","waitPolicy":"Cheaper","waitTimeout":"24h","burstToMarket":"Deny"},"sandboxCapable":true,"predict":{"enabled":true,"horizon":"720h"},"act":{"mode":"Auto","policies":[{"action":"Defragment"},{"action":"IdleReclaim","idleFor":"10m"}]}})",
       {},
       false},
      // An empty spec is refused until its defaults are filled.
      {"{}",
       {R"(spec.routing.mode: Unsupported value: "": supported values: "Prefer", "Only")",
        R"(spec.routing.waitPolicy: Unsupported value: "": supported values: "Never", "Cheaper", "Timeout")",
        R"(spec.routing.burstToMarket: Unsupported value: "": supported values: "Allow", "Approve", "Deny")",
        R"(spec.act.mode: Unsupported value: "": supported values: "Off", "Shadow", "Propose", "Auto")"},
       false},
      {R"({"routing":{"mode":"prefer"}})",
       {R"(spec.routing.mode: Unsupported value: "prefer": supported values: "Prefer", "Only")"}},
      {R"({"routing":{"waitPolicy":"Forever"}})",
       {R"(spec.routing.waitPolicy: Unsupported value: "Forever": supported values: "Never", "Cheaper", "Timeout")"}},
      {R"({"routing":{"burstToMarket":"Maybe"}})",
       {R"(spec.routing.burstToMarket: Unsupported value: "Maybe": supported values: "Allow", "Approve", "Deny")"}},
      {R"({"routing":{"waitTimeout":"59s"}})",
       {"spec.routing.waitTimeout: Invalid value: 59s: must be from 1m0s to 24h0m0s"}},
      {R"({"routing":{"waitTimeout":"24h0m1s"}})",
       {"spec.routing.waitTimeout: Invalid value: 24h0m1s: must be from 1m0s to 24h0m0s"}},
      {R"({"routing":{"waitTimeout":"0s"}})", {"spec.routing.waitTimeout: Invalid value: 0s: must be from 1m0s to 24h0m0s"}},
      {R"({"predict":{"horizon":"12h"}})", {"spec.predict.horizon: Invalid value: 12h0m0s: must be from 24h0m0s to 720h0m0s"}},
      {R"({"predict":{"horizon":"720h0m1s"}})",
       {"spec.predict.horizon: Invalid value: 720h0m1s: must be from 24h0m0s to 720h0m0s"}},
      {R"({"act":{"mode":"On"}})",
       {R"(spec.act.mode: Unsupported value: "On": supported values: "Off", "Shadow", "Propose", "Auto")"}},
      {policy(repeat(R"({"action":"Defragment"})", 16)), {}},
      {policy(repeat(R"({"action":"Defragment"})", 17)), {"spec.act.policies: Too many: 17: must have at most 16 items"}},
      // Every rule in one spec: the errors come in the order of the rules.
      {R"({"routing":{"mode":"X","waitPolicy":"X","waitTimeout":"1s","burstToMarket":"X"},"predict":{"horizon":"1h"},"act":{"mode":"X","policies":[{"action":"Nap"}]}})",
       {R"(spec.routing.mode: Unsupported value: "X": supported values: "Prefer", "Only")",
        R"(spec.routing.waitPolicy: Unsupported value: "X": supported values: "Never", "Cheaper", "Timeout")",
        R"(spec.routing.burstToMarket: Unsupported value: "X": supported values: "Allow", "Approve", "Deny")",
        "spec.routing.waitTimeout: Invalid value: 1s: must be from 1m0s to 24h0m0s",
        "spec.predict.horizon: Invalid value: 1h0m0s: must be from 24h0m0s to 720h0m0s",
        R"(spec.act.mode: Unsupported value: "X": supported values: "Off", "Shadow", "Propose", "Auto")",
        R"(spec.act.policies[0].action: Unsupported value: "Nap": supported values: "IdleReclaim", "Drain", "Defragment", "WaitTuning", "Burst")"}},
  };
  // Seventeen policies: one too-many error, then each policy is still checked.
  Errors seventeen = {"spec.act.policies: Too many: 17: must have at most 16 items"};
  // Exceeding the limit of 16 does not stop the checks of single policies, so 17 faulty policies
  // give 18 errors: the count first, then indexes 0 to 16. The quoted null is how an absent
  // idleFor is printed.
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("spec.act.policies[" + std::to_string(i) +
                        R"(].idleFor: Invalid value: "null": IdleReclaim needs idleFor of at least 10m)");
  }
  rows.push_back({policy(repeat(R"({"action":"IdleReclaim"})", 17)), seventeen});
  check<Pool>(rows);
}

TEST(PoolAdmission, PolicyRules) {
  // The path of the first policy, which begins the expected errors of the rows with one policy.
  // The last row spells out its paths because its errors belong to indexes 1 and 2.
  const std::string at0 = "spec.act.policies[0]";
  auto policy = [](const std::string& p) { return R"({"act":{"policies":[)" + p + "]}}"; };
  // Each action checks only its own fields: Defragment passes with a maxGPUs of -4 and an idleFor
  // of 1s. The cron schedule is split at any run of white space; the \t and \n are JSON escapes
  // decoded by the reader, so that row holds the five fields 0, 3, *, * and 1. A Burst rate may be
  // 0, unlike the amounts checked by positiveUSD, but ten integer digits or seven fractional ones
  // are refused. A WaitTuning of 30s to 25h breaks both ranges yet is in order, so it gets no
  // third error.
  check<Pool>({
      {policy(R"({"action":"IdleReclaim","idleFor":"10m"})"), {}},
      {policy(R"({"action":"IdleReclaim","idleFor":"9m59s"})"),
       {at0 + ".idleFor: Invalid value: 9m59s: IdleReclaim needs idleFor of at least 10m"}},
      {policy(R"({"action":"IdleReclaim"})"),
       {at0 + R"(.idleFor: Invalid value: "null": IdleReclaim needs idleFor of at least 10m)"}},
      {policy(R"({"action":"Drain","schedule":"0 3 * * 1","duration":"15m"})"), {}},
      {policy(R"({"action":"Drain","schedule":" 0\t3  *\n* 1 ","duration":"24h"})"), {}},
      {policy(R"({"action":"Drain","schedule":"0 3 * * 1","duration":"24h0m1s"})"),
       {at0 + ".duration: Invalid value: 24h0m1s: Drain needs a duration from 15m to 24h"}},
      {policy(R"({"action":"Drain","schedule":"0 3 * * 1","duration":"14m59s"})"),
       {at0 + ".duration: Invalid value: 14m59s: Drain needs a duration from 15m to 24h"}},
      {policy(R"({"action":"Drain","schedule":"0 3 * *"})"),
       {at0 + R"(.schedule: Invalid value: "0 3 * *": Drain needs a five-field cron schedule)",
        at0 + R"(.duration: Invalid value: "null": Drain needs a duration from 15m to 24h)"}},
      {policy(R"({"action":"Drain","schedule":"0 3 * * 1 2026","duration":"1h"})"),
       {at0 + R"(.schedule: Invalid value: "0 3 * * 1 2026": Drain needs a five-field cron schedule)"}},
      {policy(R"({"action":"Defragment","idleFor":"1s","maxGPUs":-4})"), {}},
      {policy(R"({"action":"WaitTuning","minWaitTimeout":"1m","maxWaitTimeout":"24h"})"), {}},
      {policy(R"({"action":"WaitTuning","minWaitTimeout":"1h","maxWaitTimeout":"1h"})"), {}},
      // Without a maximum only the policy's own error remains.
      {policy(R"({"action":"WaitTuning","minWaitTimeout":"5m"})"),
       {at0 + R"(: Invalid value: "WaitTuning": WaitTuning needs minWaitTimeout ≤ maxWaitTimeout)"}},
      {policy(R"({"action":"WaitTuning","minWaitTimeout":"2h","maxWaitTimeout":"1h"})"),
       {at0 + R"(: Invalid value: "WaitTuning": WaitTuning needs minWaitTimeout ≤ maxWaitTimeout)"}},
      {policy(R"({"action":"WaitTuning","minWaitTimeout":"30s","maxWaitTimeout":"25h"})"),
       {at0 + ".minWaitTimeout: Invalid value: 30s: must be from 1m0s to 24h0m0s",
        at0 + ".maxWaitTimeout: Invalid value: 25h0m0s: must be from 1m0s to 24h0m0s"}},
      {policy(R"({"action":"Burst","maxGPUs":1024,"maxRateUSDPerHour":"12.5"})"), {}},
      {policy(R"({"action":"Burst","maxGPUs":1,"maxRateUSDPerHour":"0"})"), {}},
      {policy(R"({"action":"Burst"})"),
       {at0 + ".maxGPUs: Invalid value: 0: Burst needs maxGPUs from 1 to 1024",
        at0 + R"(.maxRateUSDPerHour: Invalid value: "": a decimal USD amount)"}},
      {policy(R"({"action":"Burst","maxGPUs":1025,"maxRateUSDPerHour":"1234567890"})"),
       {at0 + ".maxGPUs: Invalid value: 1025: Burst needs maxGPUs from 1 to 1024",
        at0 + R"(.maxRateUSDPerHour: Invalid value: "1234567890": a decimal USD amount)"}},
      {policy(R"({"action":"Burst","maxGPUs":8,"maxRateUSDPerHour":"1.1234567"})"),
       {at0 + R"(.maxRateUSDPerHour: Invalid value: "1.1234567": a decimal USD amount)"}},
      {policy(R"({"action":""})"),
       {at0 + R"(.action: Unsupported value: "": supported values: "IdleReclaim", "Drain", "Defragment", "WaitTuning", "Burst")"}},
      // Each policy's errors sit under its own index.
      {policy(R"({"action":"Defragment"},{"action":"IdleReclaim","idleFor":"1m"},{"action":"Burst","maxGPUs":2,"maxRateUSDPerHour":"x"})"),
       {"spec.act.policies[1].idleFor: Invalid value: 1m0s: IdleReclaim needs idleFor of at least 10m",
        R"(spec.act.policies[2].maxRateUSDPerHour: Invalid value: "x": a decimal USD amount)"}},
  });
}

// ---- EnrollmentTokens ---------------------------------------------------------

TEST(EnrollmentTokenAdmission, RulesInOrder) {
  // The reserved prefix includes its slash, so a label under kelvo.devx/ passes while
  // kelvo.dev/pool does not. An absent ttl is accepted without defaults, but an absent pool is
  // required in either case. The last row fixes the order: pool, ttl, then labels.
  check<EnrollmentToken>({
      {R"({"pool":"lab","labels":{"rack":"a1","kelvo.devx/y":"1"},"ttl":"2h"})", {}, false},
      {R"({"pool":"lab"})", {}, false},  // an absent ttl passes
      {R"({"pool":"lab","ttl":"1m"})", {}},
      {"{}", {"spec.pool: Required value: the Pool the host joins"}},
      {R"({"pool":"lab","ttl":"59s"})", {"spec.ttl: Invalid value: 59s: must be from 1m0s to 24h0m0s"}},
      {R"({"pool":"lab","ttl":"25h"})", {"spec.ttl: Invalid value: 25h0m0s: must be from 1m0s to 24h0m0s"}},
      // Map keys are visited in no particular order by the platform; here in
      // key order.
      {R"({"pool":"lab","labels":{"kelvo.dev/pool":"x","team":"a","kelvo.dev/node":"y"}})",
       {R"(spec.labels[kelvo.dev/node]: Invalid value: "kelvo.dev/node": the kelvo.dev/ prefix is reserved)",
        R"(spec.labels[kelvo.dev/pool]: Invalid value: "kelvo.dev/pool": the kelvo.dev/ prefix is reserved)"}},
      {R"({"ttl":"48h","labels":{"kelvo.dev/a":""}})",
       {"spec.pool: Required value: the Pool the host joins",
        "spec.ttl: Invalid value: 48h0m0s: must be from 1m0s to 24h0m0s",
        R"(spec.labels[kelvo.dev/a]: Invalid value: "kelvo.dev/a": the kelvo.dev/ prefix is reserved)"}},
  });
}

// ---- CloudAccounts --------------------------------------------------------------

const std::string kProviders =
    R"("AWS", "GCP", "Azure", "Lambda", "RunPod", "DigitalOcean", "Thunder", "Nebius", "Denvr", "Jarvis", "MassedCompute", "Kubernetes")";
// Must stay in lower case. The Azure rows use this same UUID in capitals as an example of a tenant
// id that is refused.
const std::string kTenant = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSubscription = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(CloudAccountAdmission, ProviderBranches) {
  // A member without surrounding braces, so that it can be spliced into a spec both as the right
  // binding of an Azure account and as a foreign binding of an AWS or GCP one.
  const std::string azure = R"("azure":{"tenantId":")" + kTenant + R"(","subscriptionId":")" + kSubscription + R"("})";
  // Errors come in a fixed order: a misplaced kubernetes block first, then the binding the
  // provider needs, then bindings of other clouds. An AWS account needs its aws block, but the
  // block may be empty; once roleArn is set, accountId must be too. A bad account id prints the
  // whole block in Go syntax, where absent regions appear as []string(nil). The id followed by a
  // newline shows that the twelve digits must be the entire string. Provider names are
  // case-sensitive, so kubernetes fails twice: as a provider and for having the block.
  check<CloudAccount>({
      // A valid account of each branch.
      {R"({"provider":"AWS","aws":{"accountId":"123456789012","roleArn":"arn:aws:iam::123456789012:role/kelvo","regions":["us-east-1"]}})", {}},
      {R"({"provider":"AWS","aws":{}})", {}},
      {R"({"provider":"GCP","gcp":{"projectIds":["my-project-1","acme.com:analytics"]}})", {}},
      {R"({"provider":"Azure",)" + azure + "}", {}},
      {R"({"provider":"Azure","azure":{"tenantId":")" + kTenant + R"(","subscriptionId":")" + kSubscription +
           R"(","regions":["eastus","westeurope"]}})",
       {}},
      {R"({"provider":"Lambda","execute":{"creditLimitUSD":"500"}})", {}},
      {R"({"provider":"Kubernetes","kubernetes":{"namespace":"kelvo-pods","gpus":[{"type":"H100-SXM","hourlyUSD":"2.50"}]}})", {}},

      {R"({"provider":"AWS","aws":{"accountId":"123456789012"},"kubernetes":{"namespace":"kelvo"}})",
       {"spec.kubernetes: Forbidden: only a Kubernetes account names a namespace"}},
      // AWS
      {R"({"provider":"AWS"})", {R"(spec.aws.accountId: Invalid value: "null": a 12-digit AWS account id)"}},
      {R"({"provider":"AWS","aws":{"accountId":"12345","regions":["us-east-1","eu-west-1"]}})",
       {R"(spec.aws.accountId: Invalid value: v1.AWSAccount{AccountID:"12345", RoleARN:"", Regions:[]string{"us-east-1", "eu-west-1"}}: a 12-digit AWS account id)"}},
      {R"({"provider":"AWS","aws":{"accountId":"123456789012\n","roleArn":"r"}})",
       {R"(spec.aws.accountId: Invalid value: v1.AWSAccount{AccountID:"123456789012\n", RoleARN:"r", Regions:[]string(nil)}: a 12-digit AWS account id)"}},
      {R"({"provider":"AWS","aws":{"roleArn":"arn:aws:iam::1:role/x"}})",
       {"spec.aws.roleArn: Forbidden: set accountId before roleArn"}},
      {R"({"provider":"AWS","aws":{},"gcp":{"projectIds":[]}})",
       {"spec: Forbidden: an AWS account has no gcp or azure binding"}},
      {R"({"provider":"AWS",)" + azure + "}",
       {R"(spec.aws.accountId: Invalid value: "null": a 12-digit AWS account id)",
        "spec: Forbidden: an AWS account has no gcp or azure binding"}},
      // GCP
      {R"({"provider":"GCP","gcp":{"method":"WorkloadIdentity"}})",
       {"spec.gcp.method: Forbidden: WorkloadIdentity is not served: the Kelvo observer identity is shared by every "
        "organization, so a workload identity pool cannot prove which one may observe its projects; connect the "
        "projects with OAuth"}},
      {R"({"provider":"GCP","gcp":{"projectIds":[]}})",
       {R"(spec.gcp.method: Unsupported value: "": supported values: "OAuth")"},
       false},
      {R"({"provider":"GCP","gcp":{"method":"oauth","projectIds":["my-project-1","Bad_Project","abc"]}})",
       {R"(spec.gcp.method: Unsupported value: "oauth": supported values: "OAuth")",
        R"(spec.gcp.projectIds[1]: Invalid value: "Bad_Project": a GCP project id)",
        R"(spec.gcp.projectIds[2]: Invalid value: "abc": a GCP project id)"}},
      {R"({"provider":"GCP"})", {"spec.gcp: Required value: a GCP OAuth binding"}},
      {R"({"provider":"GCP","aws":{},)" + azure + "}",
       {"spec.gcp: Required value: a GCP OAuth binding", "spec: Forbidden: a GCP account has no aws or azure binding"}},
      // Azure
      {R"({"provider":"Azure","azure":{"tenantId":"0F8FAD5B-D9CB-469F-A165-70867728950E","subscriptionId":"sub","regions":["eastus","East US"]}})",
       {R"(spec.azure.tenantId: Invalid value: "0F8FAD5B-D9CB-469F-A165-70867728950E": a tenant id, a UUID)",
        R"(spec.azure.subscriptionId: Invalid value: "sub": a subscription id, a UUID)",
        R"(spec.azure.regions[1]: Invalid value: "East US": a region name such as eastus)"}},
      {R"({"provider":"Azure"})", {"spec.azure: Required value: the tenant and subscription"}},
      {R"({"provider":"Azure",)" + azure + R"(,"gcp":{"projectIds":[]}})",
       {"spec: Forbidden: an Azure account has no aws or gcp binding"}},
      // Reached by its key
      {R"({"provider":"RunPod","aws":{"accountId":"123456789012"}})",
       {"spec: Forbidden: an account reached by its key has no aws, gcp or azure binding"}},
      {R"({"provider":"Nebius","observe":["GPUs"]})",
       {"spec.observe: Forbidden: an account reached by its key is not observed"}},
      {R"({"provider":"Kubernetes"})", {"spec.kubernetes: Required value: the namespace and its GPU types"}},
      {R"({"provider":"kubernetes","kubernetes":{"namespace":"kelvo"}})",
       {"spec.kubernetes: Forbidden: only a Kubernetes account names a namespace",
        R"(spec.provider: Unsupported value: "kubernetes": supported values: )" + kProviders}},
      // Any other provider (it is not key-only, so its defaults observe it).
      {R"({"provider":"Oracle"})", {R"(spec.provider: Unsupported value: "Oracle": supported values: )" + kProviders}},
      {R"({"provider":""})", {R"(spec.provider: Unsupported value: "": supported values: )" + kProviders}, false},
  });
}

TEST(CloudAccountAdmission, ExecuteCreditsObserveSync) {
  // A valid AWS binding without its braces. It adds no errors of its own, so those expected below
  // come from the blocks appended to it.
  const std::string aws = R"("provider":"AWS","aws":{"accountId":"123456789012"})";
  // The accepted rows use the ends of the ranges: intervals of 15m and 24h, priority 100 and an
  // amount of 0.000001. Priority 0 counts as unset and an empty credits amount is skipped,
  // although positiveUSD itself refuses an empty string. An execute block that gives only its
  // limit passes after defaulting, which supplies the hourly cap, period and burst policy; the row
  // without defaults shows the three errors that would otherwise follow. The last row fixes the
  // order: kubernetes, provider binding, execute, credits, observe, sync.
  check<CloudAccount>({
      {"{" + aws + R"(,"execute":{"creditLimitUSD":"500","priority":100},"credits":{"amountUSD":"0.000001"},"observe":["Spend"],"sync":{"interval":"15m"}})",
       {}},
      {"{" + aws + R"(,"execute":{"creditLimitUSD":"500","priority":0},"credits":{"amountUSD":""},"sync":{"interval":"24h"}})", {}},
      {R"({"provider":"Oracle","execute":{"creditLimitUSD":"5"}})",
       {R"(spec.provider: Unsupported value: "Oracle": supported values: )" + kProviders,
        "spec.execute: Forbidden: only an AWS, GCP or Azure account or an account reached by its key runs work"}},
      {"{" + aws + R"(,"execute":{"creditLimitUSD":"0","maxHourlyUSD":"1,5","period":"Weekly","burstToMarket":"Never","priority":101}})",
       {R"(spec.execute.creditLimitUSD: Invalid value: "0": )" + kUSD,
        R"(spec.execute.maxHourlyUSD: Invalid value: "1,5": )" + kUSD,
        R"(spec.execute.period: Unsupported value: "Weekly": supported values: "Monthly", "Total")",
        R"(spec.execute.burstToMarket: Unsupported value: "Never": supported values: "Allow", "Approve", "Deny")",
        "spec.execute.priority: Invalid value: 101: must be 1 to 100, or unset"}},
      {"{" + aws + R"(,"execute":{"creditLimitUSD":"5","priority":-1}})",
       {"spec.execute.priority: Invalid value: -1: must be 1 to 100, or unset"}},
      // Without its defaults an execute block lacks the cap, period and burst policy.
      {"{" + aws + R"(,"execute":{"creditLimitUSD":"5"}})",
       {R"(spec.execute.maxHourlyUSD: Invalid value: "": )" + kUSD,
        R"(spec.execute.period: Unsupported value: "": supported values: "Monthly", "Total")",
        R"(spec.execute.burstToMarket: Unsupported value: "": supported values: "Allow", "Approve", "Deny")"},
       false},
      {R"({"provider":"Lambda","execute":{"creditLimitUSD":"100"},"credits":{"amountUSD":"100"}})",
       {"spec.credits.amountUSD: Forbidden: an account reached by its key states its credit in execute.creditLimitUSD"}},
      {"{" + aws + R"(,"credits":{"amountUSD":"-5"}})", {R"(spec.credits.amountUSD: Invalid value: "-5": )" + kUSD}},
      {"{" + aws + R"(,"observe":["Inventory","Costs","gpus"]})",
       {R"(spec.observe[1]: Unsupported value: "Costs": supported values: "Inventory", "GPUs", "Spend")",
        R"(spec.observe[2]: Unsupported value: "gpus": supported values: "Inventory", "GPUs", "Spend")"}},
      {"{" + aws + R"(,"sync":{"interval":"10m"}})",
       {"spec.sync.interval: Invalid value: 10m0s: must be from 15m0s to 24h0m0s"}},
      // Every rule in one spec, in the order of the rules.
      {R"({"provider":"AWS","kubernetes":{"namespace":"k"},"execute":{"creditLimitUSD":"5","priority":101},"credits":{"amountUSD":"-5"},"observe":["Costs"],"sync":{"interval":"25h"}})",
       {"spec.kubernetes: Forbidden: only a Kubernetes account names a namespace",
        R"(spec.aws.accountId: Invalid value: "null": a 12-digit AWS account id)",
        "spec.execute.priority: Invalid value: 101: must be 1 to 100, or unset",
        R"(spec.credits.amountUSD: Invalid value: "-5": )" + kUSD,
        R"(spec.observe[0]: Unsupported value: "Costs": supported values: "Inventory", "GPUs", "Spend")",
        "spec.sync.interval: Invalid value: 25h0m0s: must be from 15m0s to 24h0m0s"}},
  });
}

TEST(CloudAccountAdmission, KubernetesAccount) {
  // Takes the members of the kubernetes block and closes both the block and the spec.
  auto account = [](const std::string& body) { return R"({"provider":"Kubernetes","kubernetes":{)" + body + "}}"; };
  // A single GPU type without a nodeSelector, which is valid because the selector is required only
  // when the account declares more than one type.
  const std::string one = R"("gpus":[{"type":"H100","hourlyUSD":"2"}])";
  const std::string k = "spec.kubernetes";
  // Expects one error for each message of the Kubernetes label check, as a name can break several
  // of its rules at once. Taking the messages from that function keeps its wording out of this
  // test.
  auto dns = [&](const std::string& ns) {
    Errors out;
    for (const auto& m : kube::isDNS1123Label(ns)) out.push_back(k + ".namespace: Invalid value: \"" + ns + "\": " + m);
    return out;
  };
  // A qualified name has at most one slash, between prefix and name, so a key with two is refused.
  // The key stands in the path within brackets and again as the bad value.
  Errors twoSlashes;
  for (const auto& m : kube::isQualifiedName("gpu/model/x")) {
    twoSlashes.push_back(k + R"(.gpus[0].nodeSelector[gpu/model/x]: Invalid value: "gpu/model/x": )" + m);
  }
  // Only the first message is taken, so the table expects a single error for this value. Indexing
  // with [0] relies on the check refusing it, which the space and the exclamation mark ensure.
  const std::string badValue =
      k + R"(.gpus[0].nodeSelector[zone]: Invalid value: "bad value!": )" + kube::isValidLabelValue("bad value!")[0];
  // The key with the slashes comes before zone although the spec lists zone first: selector errors
  // are expected in key order, not in the order written.
  Errors selectors = twoSlashes;
  selectors.push_back(badValue);

  // Seventeen types that are valid one by one, G0 to G16, each with a selector of its own.
  // Repeating one entry would add duplicate errors to the too-many error that the row is about.
  std::string seventeen;
  for (int i = 0; i < 17; ++i) {
    // The explicit std::string is needed because adding two character pointers does not compile.
    // For i = 3 the entry has type G3 and the selector t: g3.
    seventeen += (i > 0 ? "," : "") + std::string(R"({"type":"G)") + std::to_string(i) +
                 R"(","hourlyUSD":"1","nodeSelector":{"t":"g)" + std::to_string(i) + R"("}})";
  }
  // A wait of 0 is a real setting and passes, as does 20, while -1 and 21 fail. A namespace of 64
  // letters is one over the limit of a DNS label. The names default and kube-x are well-formed
  // labels and fail only under the rule against shared namespaces. A repeated type is reported on
  // its second entry. Entries without a selector are each reported once there are two types, and a
  // malformed type does not stop the checks of rate and selector in the same entry.
  check<CloudAccount>({
      {account(R"("namespace":"kelvo",)" + one + R"(,"scaleUpWaitMinutes":0)"), {}},
      {account(R"("namespace":"kelvo",)" + one + R"(,"scaleUpWaitMinutes":20,"region":"de")"), {}},
      {account(R"("namespace":"Kelvo",)" + one), dns("Kelvo")},
      {account(R"("namespace":"",)" + one), dns("")},
      {account(R"("namespace":")" + std::string(64, 'a') + R"(",)" + one), dns(std::string(64, 'a'))},
      {account(R"("namespace":"default",)" + one),
       {k + R"(.namespace: Invalid value: "default": a namespace of its own for Kelvo pods, not default or a kube- namespace)"}},
      {account(R"("namespace":"kube-x",)" + one),
       {k + R"(.namespace: Invalid value: "kube-x": a namespace of its own for Kelvo pods, not default or a kube- namespace)"}},
      {account(R"("namespace":"kelvo",)" + one + R"(,"scaleUpWaitMinutes":21)"),
       {k + ".scaleUpWaitMinutes: Invalid value: 21: 0 to 20 minutes; 0 turns the wait off"}},
      {account(R"("namespace":"kelvo",)" + one + R"(,"scaleUpWaitMinutes":-1)"),
       {k + ".scaleUpWaitMinutes: Invalid value: -1: 0 to 20 minutes; 0 turns the wait off"}},
      {account(R"("namespace":"kelvo",)" + one + R"(,"region":"usa")"),
       {k + R"(.region: Invalid value: "usa": a two-letter country key such as us)"}},
      {account(R"("namespace":"kelvo",)" + one), {k + R"(.region: Invalid value: "": a two-letter country key such as us)"}, false},
      {account(R"("namespace":"kelvo","gpus":[])"), {k + ".gpus: Required value: at least one GPU type with its hourly rate"}},
      {account(R"("namespace":"kelvo","gpus":[)" + seventeen + "]"), {k + ".gpus: Too many: 17: must have at most 16 items"}},
      {account(R"("namespace":"kelvo","gpus":[{"type":"h100","hourlyUSD":"2"}])"),
       {k + R"(.gpus[0].type: Invalid value: "h100": a GPU model by its Kelvo name, such as H100-SXM)"}},
      {account(R"("namespace":"kelvo","gpus":[{"type":"H100","hourlyUSD":"2","nodeSelector":{"a":"1"}},{"type":"H100","hourlyUSD":"3","nodeSelector":{"a":"2"}}])"),
       {k + R"(.gpus[1].type: Duplicate value: "H100")"}},
      // A malformed type is reported as such each time, never as a duplicate.
      {account(R"("namespace":"kelvo","gpus":[{"type":"h1","hourlyUSD":"2","nodeSelector":{"a":"1"}},{"type":"h1","hourlyUSD":"3","nodeSelector":{"a":"2"}}])"),
       {k + R"(.gpus[0].type: Invalid value: "h1": a GPU model by its Kelvo name, such as H100-SXM)",
        k + R"(.gpus[1].type: Invalid value: "h1": a GPU model by its Kelvo name, such as H100-SXM)"}},
      {account(R"("namespace":"kelvo","gpus":[{"type":"H100","hourlyUSD":""}])"),
       {k + R"(.gpus[0].hourlyUSD: Invalid value: "": )" + kUSD}},
      {account(R"("namespace":"kelvo","gpus":[{"type":"H100","hourlyUSD":"2"},{"type":"L4","hourlyUSD":"1"}])"),
       {k + ".gpus[0].nodeSelector: Required value: the node labels of this type's nodes, since the account declares more than one type",
        k + ".gpus[1].nodeSelector: Required value: the node labels of this type's nodes, since the account declares more than one type"}},
      {account(R"("namespace":"kelvo","gpus":[{"type":"H100","hourlyUSD":"2","nodeSelector":{"zone":"bad value!","gpu/model/x":"h100"}}])"),
       selectors},
      // One entry's errors in order: type, rate, selector; then the next entry.
      {account(R"("namespace":"kelvo","gpus":[{"type":"x","hourlyUSD":"0"},{"type":"x","hourlyUSD":"1","nodeSelector":{"a":"b"}}])"),
       {k + R"(.gpus[0].type: Invalid value: "x": a GPU model by its Kelvo name, such as H100-SXM)",
        k + R"(.gpus[0].hourlyUSD: Invalid value: "0": )" + kUSD,
        k + ".gpus[0].nodeSelector: Required value: the node labels of this type's nodes, since the account declares more than one type",
        k + R"(.gpus[1].type: Invalid value: "x": a GPU model by its Kelvo name, such as H100-SXM)"}},
      // Every rule of the binding in one spec.
      {account(R"("namespace":"kube-A","region":"x","scaleUpWaitMinutes":99,"gpus":[])"),
       [&] {
         // The name kube-A breaks two separate rules, its capital the label syntax and its prefix
         // the reserved names, and both are reported, syntax first. The remaining errors follow
         // the order of the validator, with the wait before the region, although the spec has them
         // the other way round.
         Errors e = dns("kube-A");
         e.push_back(k + R"(.namespace: Invalid value: "kube-A": a namespace of its own for Kelvo pods, not default or a kube- namespace)");
         e.push_back(k + ".scaleUpWaitMinutes: Invalid value: 99: 0 to 20 minutes; 0 turns the wait off");
         e.push_back(k + R"(.region: Invalid value: "x": a two-letter country key such as us)");
         e.push_back(k + ".gpus: Required value: at least one GPU type with its hourly rate");
         return e;
       }()},
  });
}

// ---- shared checks ---------------------------------------------------------------

TEST(Admission, PositiveUSD) {
  const kube::field::Path p("amount");
  // Includes both ends of the range: one millionth, and the largest amount with nine integer and
  // six fractional digits. Leading zeros are allowed as long as there are no more than nine
  // integer digits, so 000000001 passes.
  for (const char* ok : {"0.000001", "999999999.999999", "000000001", "1", "500.00", "0.5", "10"}) {
    EXPECT_TRUE(positiveUSD(p, ok).empty()) << ok;
  }
  // Zero is refused however it is spelled. 0000000001 is worth 1 but has ten integer digits, so
  // the length counts and not only the value. Signs, exponents, a missing digit on either side of
  // the point and surrounding white space, including a final newline, are refused too.
  for (const char* bad : {"0", "0.0", "0.000000", "1.", "1,5", "-5", "1000000000", "0000000001", "", " 1", "1.1234567",
                          "1e3", "+1", ".5", "1.5\n", "1000000000.5"}) {
    auto errs = positiveUSD(p, bad);
    // Fatal, because the lines below read errs[0], which would be out of range if the amount had
    // been accepted.
    ASSERT_EQ(errs.size(), 1u) << bad;
    EXPECT_EQ(errs[0].type, kube::field::ErrorType::Invalid);
    EXPECT_EQ(errs[0].field, "amount");
    // The value is reported exactly as given, with spaces and newlines kept, so users can see what
    // was wrong with it.
    EXPECT_EQ(errs[0].badValue, bad);
    EXPECT_EQ(errs[0].detail, kUSD);
  }
  // Pins the length of the shared text, so an accidental edit of the constant shows up here
  // directly and not only through the many errors built from it.
  EXPECT_EQ(kUSD.size(), 93u);
  EXPECT_EQ(positiveUSD(p, "1,5")[0].String(), "amount: Invalid value: \"1,5\": " + kUSD);
}

TEST(Admission, Providers) {
  // The key-only providers must also be able to run work. The three large clouds run work without
  // being key-only, so the two predicates are not interchangeable.
  for (std::string_view p : KeyOnlyProviders) EXPECT_TRUE(KeyOnly(p) && Executes(p)) << p;
  for (std::string_view p : {"AWS", "GCP", "Azure"}) EXPECT_TRUE(!KeyOnly(p) && Executes(p)) << p;
  // Names are matched exactly: lower case, a trailing space or an empty string satisfies neither
  // predicate.
  for (std::string_view p : {"", "Oracle", "aws", "lambda", "Kubernetes "}) EXPECT_FALSE(KeyOnly(p) || Executes(p)) << p;
  // Must agree with the twelve names in kProviders, which the expected errors print as the
  // supported values.
  EXPECT_EQ(std::size(SupportedProviders), 12u);
}

// ---- defaults ----------------------------------------------------------------------

template <class K>
void checkDefaults(const std::string& spec, const std::string& want) {
  // Compares the whole spec as JSON, so a default set in an unexpected field fails as surely as a
  // missing one. Only the spec is compared here, while the second pass below compares the whole
  // object.
  K k = kindOf<K>(spec);
  SetDefaults(k);
  EXPECT_EQ(records::toJSON(k.spec), want) << spec;
  // Applying the defaults again must change nothing. A default computed from another field, such
  // as the hourly cap, must therefore settle in one pass.
  K again = k;
  SetDefaults(again);
  EXPECT_EQ(again, k) << spec << " (applied twice)";
}

TEST(Admission, DefaultsFillOnlyEmptyFields) {
  // Fields without a default, such as sandboxCapable and the policies, stay out of the output.
  checkDefaults<Pool>(
      "{}",
      R"({"routing":{"mode":"Prefer","waitPolicy":"Timeout","waitTimeout":"30m0s","burstToMarket":"Approve"},"predict":{"horizon":"168h0m0s"},"act":{"mode":"Off"}})");
  // A spec with each of these fields already set comes back unchanged, even where its values
  // differ from the defaults.
  checkDefaults<Pool>(
      R"({"routing":{"mode":"Only","waitPolicy":"Never","waitTimeout":"5m0s","burstToMarket":"Deny"},"predict":{"horizon":"48h0m0s"},"act":{"mode":"Auto"}})",
      R"({"routing":{"mode":"Only","waitPolicy":"Never","waitTimeout":"5m0s","burstToMarket":"Deny"},"predict":{"horizon":"48h0m0s"},"act":{"mode":"Auto"}})");
  // A zero duration that was written down counts as set and is kept. The validator then refuses
  // it, so the user learns of the mistake instead of having it replaced.
  checkDefaults<Pool>(
      R"({"routing":{"waitTimeout":"0s"},"predict":{"horizon":"0s"}})",
      R"({"routing":{"mode":"Prefer","waitPolicy":"Timeout","waitTimeout":"0s","burstToMarket":"Approve"},"predict":{"horizon":"0s"},"act":{"mode":"Off"}})");

  checkDefaults<EnrollmentToken>(R"({"pool":"lab"})", R"({"pool":"lab","ttl":"24h0m0s"})");
  // The value is kept but written in the long form, so 1h becomes 1h0m0s.
  checkDefaults<EnrollmentToken>(R"({"pool":"lab","ttl":"1h"})", R"({"pool":"lab","ttl":"1h0m0s"})");

  checkDefaults<CloudAccount>(R"({"provider":"AWS"})",
                              R"({"provider":"AWS","observe":["Inventory","GPUs","Spend"],"sync":{"interval":"1h0m0s"}})");
  // Defaults do not check the provider. An unknown one is not key-only, so it gets the same
  // observe list as AWS, and rejecting it is left to the validator.
  checkDefaults<CloudAccount>(R"({"provider":"Oracle"})",
                              R"({"provider":"Oracle","observe":["Inventory","GPUs","Spend"],"sync":{"interval":"1h0m0s"}})");
  // An account reached by its key gets a sync interval but no observe list, since the validator
  // forbids observe on such accounts.
  checkDefaults<CloudAccount>(R"({"provider":"Lambda"})", R"({"provider":"Lambda","sync":{"interval":"1h0m0s"}})");
  // A list that names only GPUs is not extended to the full set. The empty gcp block gets its
  // method, and the absent project list is written as null.
  checkDefaults<CloudAccount>(R"({"provider":"GCP","observe":["GPUs"],"sync":{"interval":"2h"},"gcp":{}})",
                              R"({"provider":"GCP","gcp":{"projectIds":null,"method":"OAuth"},"observe":["GPUs"],"sync":{"interval":"2h0m0s"}})");
  // A method that is no longer served is left in place, so that the validator can explain the
  // refusal instead of the account silently switching to OAuth.
  checkDefaults<CloudAccount>(R"({"provider":"GCP","gcp":{"method":"WorkloadIdentity"}})",
                              R"({"provider":"GCP","gcp":{"projectIds":null,"method":"WorkloadIdentity"},"observe":["Inventory","GPUs","Spend"],"sync":{"interval":"1h0m0s"}})");
  // The hourly cap has no fixed default: it takes the value of creditLimitUSD, here 500, so by
  // default the cap equals the whole limit.
  checkDefaults<CloudAccount>(
      R"({"provider":"Lambda","execute":{"creditLimitUSD":"500"}})",
      R"({"provider":"Lambda","sync":{"interval":"1h0m0s"},"execute":{"creditLimitUSD":"500","period":"Monthly","maxHourlyUSD":"500","burstToMarket":"Allow"}})");
  // Here the cap of 40 is kept although the limit is 500, as are the period and burst policy.
  checkDefaults<CloudAccount>(
      R"({"provider":"Lambda","execute":{"creditLimitUSD":"500","period":"Total","maxHourlyUSD":"40","burstToMarket":"Deny"}})",
      R"({"provider":"Lambda","sync":{"interval":"1h0m0s"},"execute":{"creditLimitUSD":"500","period":"Total","maxHourlyUSD":"40","burstToMarket":"Deny"}})");
  // The region becomes us and the wait 10 minutes. The absent GPU list stays null, which is left
  // for the validator to refuse.
  checkDefaults<CloudAccount>(
      R"({"provider":"Kubernetes","kubernetes":{"namespace":"k"}})",
      R"({"provider":"Kubernetes","kubernetes":{"namespace":"k","region":"us","gpus":null,"scaleUpWaitMinutes":10},"sync":{"interval":"1h0m0s"}})");
  // A wait of 0 means that waiting is turned off. It must survive defaulting, so absence is told
  // apart from zero and only an absent wait becomes 10.
  checkDefaults<CloudAccount>(
      R"({"provider":"Kubernetes","kubernetes":{"namespace":"k","region":"de","scaleUpWaitMinutes":0}})",
      R"({"provider":"Kubernetes","kubernetes":{"namespace":"k","region":"de","gpus":null,"scaleUpWaitMinutes":0},"sync":{"interval":"1h0m0s"}})");

  // Only the decision has a default. The action, reason and mode stay empty strings in the output.
  checkDefaults<PoolAction>(R"({"pool":"lab"})",
                            R"({"pool":"lab","action":"","targets":{},"reason":"","mode":"","decision":"Pending"})");
  // A decision already made must not fall back to Pending when defaults are applied to the record
  // again.
  checkDefaults<PoolAction>(R"({"pool":"lab","decision":"Rejected"})",
                            R"({"pool":"lab","action":"","targets":{},"reason":"","mode":"","decision":"Rejected"})");
}

}  // namespace
}  // namespace kelvo::api::v1
