/*
 * Fills in defaults and checks records, gathering field errors in a list instead of throwing.
 * SetDefaults changes a record in place; Validate takes it const and walks it from the path
 * "spec", adding a child name or index at each step so that an error names its field. Validate for
 * an account picks the helper for its provider, and for a pool hands each policy to validate,
 * which picks by action. Run SetDefaults first: several checks refuse the empty text that it
 * replaces.
 */
#include "api/kelvo/v1/admission.h"

#include <set>
#include <string>
#include <vector>

#include "api/kelvo/v1/register.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/validation.h"

namespace kelvo::api::v1 {

using kube::field::ErrorList;
using kube::field::Path;
using namespace std::chrono_literals;
namespace field = kube::field;

namespace {

// Checked after the records are built, so a longer list is still walked in full once the excess is
// reported.
constexpr int kMaxPolicies = 16;
constexpr int kMaxKubernetesGPUs = 16;
// The error text in validateBurst spells this number out, so change both together. The priority
// and scale-up limits are built into their messages from the constants.
constexpr int kMaxBurstGPUs = 1024;
constexpr int kMaxPriority = 100;
constexpr int kMaxScaleUpWaitMinutes = 20;

// Moves the errors across in order, leaving the source entries moved-from. The two lists must be
// distinct, since push_back may reallocate the list being walked.
void append(ErrorList& to, ErrorList&& more) {
  for (auto& e : more) to.push_back(std::move(e));
}

// Defaults fill only an empty text or an absent optional.
template <class T>
void fill(T& slot, const T& value) {
  // Both arguments must deduce the same T, which is why callers write std::string("Off") and not a
  // bare literal.
  if (slot == T{}) slot = value;
}

// Tests presence, not value: a present duration of 0 is kept, and only an absent one takes the
// default.
template <class T>
void fill(std::optional<T>& slot, const T& value) {
  if (!slot) slot = value;
}

// Appends an invalid error, with the text as bad value, unless the pattern
// matches it; says whether it did.
bool mustMatch(ErrorList& errs, Pattern pattern, const Path& p, const std::string& text, const char* detail) {
  if (patternMatches(pattern, text)) return true;
  errs.push_back(field::Invalid(p, text, detail));
  return false;
}

// mustMatch for each entry of a list, at path[i].
void eachMustMatch(ErrorList& errs, Pattern pattern, const Path& p, const std::vector<std::string>& list,
                   const char* detail) {
  // An empty list adds no error, so a caller that needs at least one entry has to check that
  // itself.
  for (std::size_t i = 0; i < list.size(); ++i) {
    mustMatch(errs, pattern, p.index(static_cast<std::int64_t>(i)), list[i], detail);
  }
}

// An optional duration as a bad value: Kubernetes prints a present one by
// its String method, unquoted, and an absent one as "null".
field::Error invalidDuration(const Path& p, const std::optional<kube::GoDuration>& d, std::string detail) {
  // Must come before the dereference below.
  if (!d) return field::Invalid(p, nullptr, std::move(detail));
  std::string text = d->String();
  return field::InvalidPrinted(p, text, text, std::move(detail));
}

// The record as Go's %#v prints it, which is how Kubernetes prints a bad
// value that is a struct.
std::string goSyntax(const AWSAccount& a) {
  // A vector cannot tell a nil slice from an empty one, so no regions prints as nil. Two print as
  // []string{"us-east-1", "us-west-2"}.
  std::string regions = "[]string(nil)";
  if (!a.Regions.empty()) {
    regions = "[]string{";
    for (std::size_t i = 0; i < a.Regions.size(); ++i) {
      if (i > 0) regions += ", ";
      regions += gotext::quote(a.Regions[i]);
    }
    regions += "}";
  }
  return "v1.AWSAccount{AccountID:" + gotext::quote(a.AccountID) + ", RoleARN:" + gotext::quote(a.RoleARN) +
         ", Regions:" + regions + "}";
}

// Gives the error two forms of the same record: parsed JSON as the value and the Go syntax as the
// printed text. An absent record becomes null.
field::Error invalidAWS(const Path& p, const std::optional<AWSAccount>& aws, std::string detail) {
  if (!aws) return field::Invalid(p, nullptr, std::move(detail));
  return field::InvalidPrinted(p, nlohmann::json::parse(records::toJSON(*aws)), goSyntax(*aws), std::move(detail));
}

// ---- Pools ---------------------------------------------------------------

ErrorList validateIdleReclaim(const PoolActPolicy& p, const Path& path) {
  // The bound is inclusive: 10m passes, 9m59s does not. An absent idleFor fails too, and is
  // reported as null.
  if (p.IdleFor && p.IdleFor->d >= 10min) return {};
  return {invalidDuration(path.child("idleFor"), p.IdleFor, "IdleReclaim needs idleFor of at least 10m")};
}

// The two rules are independent, so a policy that breaks both gets two errors.
ErrorList validateDrain(const PoolActPolicy& p, const Path& path) {
  ErrorList errs;
  // Counts the fields without reading them: "0 2 * * 6" has five and passes, "@daily" has one and
  // is refused.
  if (gotext::fields(p.Schedule).size() != 5) {
    errs.push_back(field::Invalid(path.child("schedule"), p.Schedule, "Drain needs a five-field cron schedule"));
  }
  if (!p.Duration || p.Duration->d < 15min || p.Duration->d > 24h) {
    errs.push_back(invalidDuration(path.child("duration"), p.Duration, "Drain needs a duration from 15m to 24h"));
  }
  return errs;
}

ErrorList validateWaitTuning(const PoolActPolicy& p, const Path& path) {
  // hostbayWithin accepts an absent duration, so these two calls judge only the range of what is
  // present; the test below catches absence.
  ErrorList errs = hostbayWithin(path.child("minWaitTimeout"), p.MinWaitTimeout, 1min, 24h);
  append(errs, hostbayWithin(path.child("maxWaitTimeout"), p.MaxWaitTimeout, 1min, 24h));
  // The absence tests come first because the comparison dereferences both. With min 2h and max 1h
  // each is in range, yet this adds an error; it sits on the whole policy, since neither field
  // alone is at fault.
  if (!p.MinWaitTimeout || !p.MaxWaitTimeout || p.MaxWaitTimeout->d < p.MinWaitTimeout->d) {
    errs.push_back(field::Invalid(path, p.Action, "WaitTuning needs minWaitTimeout \u2264 maxWaitTimeout"));
  }
  return errs;
}

ErrorList validateBurst(const PoolActPolicy& p, const Path& path) {
  ErrorList errs;
  // An unset maxGPUs of 0 falls below 1, so a Burst policy must state its limit.
  if (p.MaxGPUs < 1 || p.MaxGPUs > kMaxBurstGPUs) {
    errs.push_back(field::Invalid(path.child("maxGPUs"), p.MaxGPUs, "Burst needs maxGPUs from 1 to 1024"));
  }
  mustMatch(errs, Pattern::MaxRateUSDPerHour, path.child("maxRateUSDPerHour"), p.MaxRateUSDPerHour,
            "a decimal USD amount");
  return errs;
}

// ---- CloudAccounts -------------------------------------------------------

ErrorList validateAWS(const CloudAccountSpec& s, const Path& spec) {
  ErrorList errs;
  const Path accountId = spec.child("aws").child("accountId");
  // An aws block with no account id and no role passes. An absent block or a malformed id is
  // reported at accountId, with the whole record as the bad value.
  if (!s.AWS || (!s.AWS->AccountID.empty() && !patternMatches(Pattern::AWSAccountID, s.AWS->AccountID))) {
    errs.push_back(invalidAWS(accountId, s.AWS, "a 12-digit AWS account id"));
  } else if (s.AWS->AccountID.empty() && !s.AWS->RoleARN.empty()) {
    errs.push_back(field::Forbidden(spec.child("aws").child("roleArn"), "set accountId before roleArn"));
  }
  // Separate from the chain above, so a foreign binding is reported even when the aws block has
  // its own error.
  if (s.GCP || s.Azure) errs.push_back(field::Forbidden(spec, "an AWS account has no gcp or azure binding"));
  return errs;
}

ErrorList validateGCP(const CloudAccountSpec& s, const Path& spec) {
  ErrorList errs;
  const Path gcp = spec.child("gcp");
  // A present binding may list no projects; only the entries it does list are matched.
  if (s.GCP) {
    append(errs, gcpMethod(gcp.child("method"), s.GCP->Method));
    eachMustMatch(errs, Pattern::GCPProjectID, gcp.child("projectIds"), s.GCP->ProjectIDs, "a GCP project id");
  } else {
    errs.push_back(field::Required(gcp, "a GCP OAuth binding"));
  }
  if (s.AWS || s.Azure) errs.push_back(field::Forbidden(spec, "a GCP account has no aws or azure binding"));
  return errs;
}

ErrorList validateAzure(const CloudAccountSpec& s, const Path& spec) {
  ErrorList errs;
  const Path azure = spec.child("azure");
  if (s.Azure) {
    // Tenant and subscription are both matched even when empty, while an empty region list adds
    // nothing.
    mustMatch(errs, Pattern::LowerUUID, azure.child("tenantId"), s.Azure->TenantID, "a tenant id, a UUID");
    mustMatch(errs, Pattern::LowerUUID, azure.child("subscriptionId"), s.Azure->SubscriptionID,
              "a subscription id, a UUID");
    eachMustMatch(errs, Pattern::AzureRegion, azure.child("regions"), s.Azure->Regions, "a region name such as eastus");
  } else {
    errs.push_back(field::Required(azure, "the tenant and subscription"));
  }
  if (s.AWS || s.GCP) errs.push_back(field::Forbidden(spec, "an Azure account has no aws or gcp binding"));
  return errs;
}

// Counterpart of the provider validators for accounts without a cloud binding. SetDefaults leaves
// observe empty for these providers, so the refusal below meets only values that were written in.
ErrorList validateKeyOnly(const CloudAccountSpec& s, const Path& spec) {
  ErrorList errs;
  if (s.AWS || s.GCP || s.Azure) {
    errs.push_back(field::Forbidden(spec, "an account reached by its key has no aws, gcp or azure binding"));
  }
  if (!s.Observe.empty()) {
    errs.push_back(field::Forbidden(spec.child("observe"), "an account reached by its key is not observed"));
  }
  // Passes the optional itself, so that a Kubernetes account without its block gets the required
  // error from validate.
  if (s.Provider == "Kubernetes") append(errs, validate(s.Kubernetes, spec.child("kubernetes")));
  return errs;
}

ErrorList validateExecute(const CloudAccountSpec& s, const CloudExecute& e, const Path& spec) {
  ErrorList errs;
  const Path execute = spec.child("execute");
  // Does not return early: the budget fields below are checked even for a provider that cannot run
  // work.
  if (!Executes(s.Provider)) {
    errs.push_back(
        field::Forbidden(execute, "only an AWS, GCP or Azure account or an account reached by its key runs work"));
  }
  // Both amounts are mandatory here. SetDefaults copies the credit limit into an empty hourly cap,
  // so if both were empty they stay empty and yield two errors.
  append(errs, positiveUSD(execute.child("creditLimitUSD"), e.CreditLimitUSD));
  append(errs, positiveUSD(execute.child("maxHourlyUSD"), e.MaxHourlyUSD));
  append(errs, hostbayOneOf(execute.child("period"), e.Period, BudgetPeriods));
  append(errs, hostbayOneOf(execute.child("burstToMarket"), e.BurstToMarket, BurstPolicies));
  // 0 stands for unset and passes; 1 to 100 are the real priorities, and -1 or 101 fails.
  if (e.Priority < 0 || e.Priority > kMaxPriority) {
    errs.push_back(field::Invalid(execute.child("priority"), e.Priority,
                                  "must be 1 to " + std::to_string(kMaxPriority) + ", or unset"));
  }
  return errs;
}

// The caller passes the same seen set for each entry of one account, in list order, so a repeat is
// reported on the later entry.
ErrorList validateKubernetesGPU(const KubernetesGPU& g, const Path& path, bool several, std::set<std::string>& seen) {
  ErrorList errs;
  // The match runs first and short-circuits: a malformed name that occurs twice gives two invalid
  // errors and no duplicate.
  if (mustMatch(errs, Pattern::GPUModel, path.child("type"), g.Type, "a GPU model by its Kelvo name, such as H100-SXM") &&
      seen.count(g.Type) > 0) {
    errs.push_back(field::Duplicate(path.child("type"), g.Type));
  }
  // Has to follow the lookup, or each type would count as a duplicate of itself.
  seen.insert(g.Type);
  append(errs, positiveUSD(path.child("hourlyUSD"), g.HourlyUSD));
  // A lone type may omit its selector. With two or more, each entry without one is reported, not
  // just the second.
  if (g.NodeSelector.empty() && several) {
    errs.push_back(field::Required(path.child("nodeSelector"),
                                   "the node labels of this type's nodes, since the account declares more than one type"));
  }
  // Kubernetes visits a map in no particular order; ours is sorted by key.
  for (const auto& [key, value] : g.NodeSelector) {
    const Path at = path.child("nodeSelector").key(key);
    // Key and value are checked apart, and each message becomes an error of its own at the same
    // path, so one bad label can yield several.
    for (auto& msg : kube::isQualifiedName(key)) errs.push_back(field::Invalid(at, key, std::move(msg)));
    for (auto& msg : kube::isValidLabelValue(value)) errs.push_back(field::Invalid(at, value, std::move(msg)));
  }
  return errs;
}

}  // namespace

// ---- defaults ----------------------------------------------------------------

void SetDefaults(Pool& pool) {
  // Touches only the fields below: policies get no defaults, so their durations and limits must be
  // written out.
  PoolSpec& s = pool.spec;
  fill(s.Routing.Mode, std::string("Prefer"));
  fill(s.Routing.WaitPolicy, std::string("Timeout"));
  fill(s.Routing.WaitTimeout, kube::GoDuration{30min});
  fill(s.Routing.BurstToMarket, std::string("Approve"));
  fill(s.Predict.Horizon, kube::GoDuration{168h});
  fill(s.Act.Mode, std::string("Off"));
}

void SetDefaults(EnrollmentToken& token) { fill(token.spec.TTL, kube::GoDuration{24h}); }

void SetDefaults(CloudAccount& account) {
  CloudAccountSpec& s = account.spec;
  // Key-only providers are left out because validateKeyOnly forbids a non-empty observe list;
  // filling it here would make those accounts fail.
  if (s.Observe.empty() && !KeyOnly(s.Provider)) s.Observe.assign(std::begin(ObserveResources), std::end(ObserveResources));
  fill(s.Sync.Interval, kube::GoDuration{1h});
  if (s.Execute) {
    fill(s.Execute->Period, std::string("Monthly"));
    // A credit limit of "500.00" with no hourly cap gives a cap of "500.00". An hourly cap already
    // written is kept.
    fill(s.Execute->MaxHourlyUSD, s.Execute->CreditLimitUSD);
    fill(s.Execute->BurstToMarket, std::string("Allow"));
  }
  // Fills inside a block that exists and never creates one, so the validator can still report a
  // missing binding.
  if (s.Kubernetes) {
    fill(s.Kubernetes->ScaleUpWaitMinutes, std::int32_t{10});
    fill(s.Kubernetes->Region, std::string("us"));
  }
  if (s.GCP) fill(s.GCP->Method, std::string("OAuth"));
}

void SetDefaults(PoolAction& action) { fill(action.spec.Decision, std::string("Pending")); }

// ---- validators --------------------------------------------------------------

ErrorList Validate(const Pool& pool) {
  const PoolSpec& s = pool.spec;
  const Path spec("spec");
  const Path routing = spec.child("routing");
  // The order of these calls is the order of the errors the caller receives.
  ErrorList errs = hostbayOneOf(routing.child("mode"), s.Routing.Mode, RoutingModes);
  append(errs, hostbayOneOf(routing.child("waitPolicy"), s.Routing.WaitPolicy, WaitPolicies));
  append(errs, hostbayOneOf(routing.child("burstToMarket"), s.Routing.BurstToMarket, BurstPolicies));
  append(errs, hostbayWithin(routing.child("waitTimeout"), s.Routing.WaitTimeout, 1min, 24h));
  append(errs, hostbayWithin(spec.child("predict").child("horizon"), s.Predict.Horizon, 24h, 720h));
  const Path act = spec.child("act");
  append(errs, hostbayOneOf(act.child("mode"), s.Act.Mode, ActModes));
  // Signed, to match the index that the path takes and the count that TooMany reports.
  const auto count = static_cast<std::int64_t>(s.Act.Policies.size());
  if (count > kMaxPolicies) errs.push_back(field::TooMany(act.child("policies"), count, kMaxPolicies));
  for (std::int64_t i = 0; i < count; ++i) {
    append(errs, validate(s.Act.Policies[static_cast<std::size_t>(i)], act.child("policies").index(i)));
  }
  return errs;
}

// Compares the action exactly and applies only that action's rules; fields that belong to another
// action are not looked at.
ErrorList validate(const PoolActPolicy& policy, const Path& path) {
  const std::string& a = policy.Action;
  if (a == "IdleReclaim") return validateIdleReclaim(policy, path);
  if (a == "Drain") return validateDrain(policy, path);
  if (a == "Defragment") return {};
  if (a == "WaitTuning") return validateWaitTuning(policy, path);
  if (a == "Burst") return validateBurst(policy, path);
  // Reached by unknown actions, which get the list of allowed ones. A new name added to
  // ActActionTypes without a branch above would pass here with none of its fields checked.
  return hostbayOneOf(path.child("action"), a, ActActionTypes);
}

ErrorList Validate(const EnrollmentToken& token) {
  const EnrollmentTokenSpec& s = token.spec;
  const Path spec("spec");
  ErrorList errs;
  if (s.Pool.empty()) errs.push_back(field::Required(spec.child("pool"), "the Pool the host joins"));
  append(errs, hostbayWithin(spec.child("ttl"), s.TTL, 1min, 24h));
  for (const auto& [key, value] : s.Labels) {
    // The slash is part of the prefix: "kelvo.dev/pool" is refused, while "kelvo.dev" and
    // "x.kelvo.dev/pool" are not caught by this test.
    if (key.starts_with("kelvo.dev/")) {
      errs.push_back(field::Invalid(spec.child("labels").key(key), key, "the kelvo.dev/ prefix is reserved"));
    }
  }
  return errs;
}

ErrorList Validate(const CloudAccount& account) {
  const CloudAccountSpec& s = account.spec;
  const Path spec("spec");
  ErrorList errs;
  // Stands before the provider branches so that it holds for all of them, an unsupported provider
  // included.
  if (s.Kubernetes && s.Provider != "Kubernetes") {
    errs.push_back(field::Forbidden(spec.child("kubernetes"), "only a Kubernetes account names a namespace"));
  }
  if (s.Provider == "AWS") {
    append(errs, validateAWS(s, spec));
  } else if (s.Provider == "GCP") {
    append(errs, validateGCP(s, spec));
  } else if (s.Provider == "Azure") {
    append(errs, validateAzure(s, spec));
  } else if (KeyOnly(s.Provider)) {
    append(errs, validateKeyOnly(s, spec));
  } else {
    // An unsupported provider gets no binding checks, since none of the rules above can be chosen,
    // but the shared checks below still run.
    append(errs, hostbayOneOf(spec.child("provider"), s.Provider, SupportedProviders));
  }
  if (s.Execute) append(errs, validateExecute(s, *s.Execute, spec));
  // Credits may be left out or left empty; only a stated amount is judged, unlike the limits in
  // execute, which must be present.
  if (s.Credits && !s.Credits->AmountUSD.empty()) {
    const Path amount = spec.child("credits").child("amountUSD");
    if (KeyOnly(s.Provider)) {
      errs.push_back(field::Forbidden(amount, "an account reached by its key states its credit in execute.creditLimitUSD"));
    } else {
      append(errs, positiveUSD(amount, s.Credits->AmountUSD));
    }
  }
  // An empty list passes for any provider. For a key-only one, entries are refused as a whole in
  // validateKeyOnly and still checked one by one here.
  for (std::size_t i = 0; i < s.Observe.size(); ++i) {
    append(errs, hostbayOneOf(spec.child("observe").index(static_cast<std::int64_t>(i)), s.Observe[i], ObserveResources));
  }
  append(errs, hostbayWithin(spec.child("sync").child("interval"), s.Sync.Interval, 15min, 24h));
  return errs;
}

ErrorList validate(const std::optional<KubernetesAccount>& account, const Path& path) {
  // Returns at once because the rest reads through the optional.
  if (!account) return {field::Required(path, "the namespace and its GPU types")};
  const KubernetesAccount& k = *account;
  ErrorList errs;
  const Path ns = path.child("namespace");
  for (auto& msg : kube::isDNS1123Label(k.Namespace)) errs.push_back(field::Invalid(ns, k.Namespace, std::move(msg)));
  // Both forms are valid DNS labels, so the check above lets them through. The hyphen counts:
  // "kube-system" is refused, "kube" is not.
  if (k.Namespace == "default" || k.Namespace.starts_with("kube-")) {
    errs.push_back(field::Invalid(ns, k.Namespace, "a namespace of its own for Kelvo pods, not default or a kube- namespace"));
  }
  // An absent wait passes and so does 0; the test for presence protects the dereferences after it.
  if (k.ScaleUpWaitMinutes && (*k.ScaleUpWaitMinutes < 0 || *k.ScaleUpWaitMinutes > kMaxScaleUpWaitMinutes)) {
    errs.push_back(field::Invalid(path.child("scaleUpWaitMinutes"), *k.ScaleUpWaitMinutes,
                                  "0 to " + std::to_string(kMaxScaleUpWaitMinutes) + " minutes; 0 turns the wait off"));
  }
  mustMatch(errs, Pattern::CountryKey, path.child("region"), k.Region, "a two-letter country key such as us");
  const Path gpus = path.child("gpus");
  const auto count = static_cast<std::int64_t>(k.GPUs.size());
  if (count == 0) errs.push_back(field::Required(gpus, "at least one GPU type with its hourly rate"));
  if (count > kMaxKubernetesGPUs) errs.push_back(field::TooMany(gpus, count, kMaxKubernetesGPUs));
  // Created per call, so types are compared within one account only.
  std::set<std::string> seen;
  for (std::int64_t i = 0; i < count; ++i) {
    // With 17 types the list gets its TooMany error and all 17 are still checked. count > 1 is
    // what makes node selectors mandatory.
    append(errs, validateKubernetesGPU(k.GPUs[static_cast<std::size_t>(i)], gpus.index(i), count > 1, seen));
  }
  return errs;
}

// ---- shared checks -----------------------------------------------------------

ErrorList gcpMethod(const Path& path, std::string_view method) {
  // Tested before the list, which would otherwise refuse it with the plain not-supported error and
  // lose the reason.
  if (method == "WorkloadIdentity") {
    return {field::Forbidden(path,
                             "WorkloadIdentity is not served: the Kelvo observer identity is shared by every "
                             "organization, so a workload identity pool cannot prove which one may observe its "
                             "projects; connect the projects with OAuth")};
  }
  return hostbayOneOf(path, method, GCPGrantMethods);
}

ErrorList positiveUSD(const Path& path, std::string_view amount) {
  const std::size_t point = amount.find('.');
  // Without a point the whole text counts as the integer part, so "500" has 3 digits, as does
  // "500.00".
  const std::size_t whole = point == std::string_view::npos ? amount.size() : point;
  // Works on the text, so nothing is rounded. "0.00" fails for want of a digit from 1 to 9;
  // "999999999.5" has 9 whole digits and passes; "1000000000" has 10 and fails.
  if (patternMatches(Pattern::PositiveUSD, amount) && amount.find_first_of("123456789") != std::string_view::npos &&
      whole <= 9) {
    return {};
  }
  return {field::Invalid(path, std::string(amount),
                         "a positive amount under $1,000,000,000 with at most 6 fractional digits, for example "
                         "\"500.00\"")};
}

ErrorList hostbayWithin(const Path& path, const std::optional<kube::GoDuration>& d, Duration min, Duration max) {
  // Absence passes, so a caller that requires the duration must test for it, as validateWaitTuning
  // does.
  if (!d || (d->d >= min && d->d <= max)) return {};
  return {invalidDuration(path, d, "must be from " + gotext::formatDuration(min) + " to " + gotext::formatDuration(max))};
}

ErrorList hostbayOneOf(const Path& path, std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    // Case counts: "prefer" does not equal "Prefer". Empty text matches none of the lists in the
    // header, so it is refused until a default fills it.
    if (value == a) return {};
  }
  // Copies the views into strings that the error can own.
  return {field::NotSupported(path, std::string(value), std::vector<std::string>(allowed.begin(), allowed.end()))};
}

}  // namespace kelvo::api::v1
