/*
 * Builds the constant data and the registration list of kelvo.dev/v1 once, then hands out
 * read-only views of them. init() runs build(), which fills a Package with the lifecycle tables,
 * the compiled patterns, the parsed quantities and the list of functions that add kinds to a
 * scheme, and stores it in the shared pointer built. Accessors that need the Package go through
 * package(), which aborts the program while built is null. Pattern accessors index by the
 * enumeration value, so the enumeration, kPatterns and the compiled vector have to stay in one
 * order.
 */
#include "api/kelvo/v1/register.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/kelvo/v1/agent.h"
#include "api/kelvo/v1/agent_group.h"
#include "api/kelvo/v1/app.h"
#include "api/kelvo/v1/attempt.h"
#include "api/kelvo/v1/budget.h"
#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/connection.h"
#include "api/kelvo/v1/credit_grant.h"
#include "api/kelvo/v1/enrollment_token.h"
#include "api/kelvo/v1/environment.h"
#include "api/kelvo/v1/function.h"
#include "api/kelvo/v1/function_call.h"
#include "api/kelvo/v1/image.h"
#include "api/kelvo/v1/inference_endpoint.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/marketplace_contract.h"
#include "api/kelvo/v1/marketplace_entry.h"
#include "api/kelvo/v1/model.h"
#include "api/kelvo/v1/node.h"
#include "api/kelvo/v1/offering.h"
#include "api/kelvo/v1/pipeline.h"
#include "api/kelvo/v1/pool.h"
#include "api/kelvo/v1/pool_action.h"
#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/sandbox.h"
#include "api/kelvo/v1/secret.h"
#include "api/kelvo/v1/service_account.h"
#include "api/kelvo/v1/sweep.h"
#include "api/kelvo/v1/top_up.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/webhook_endpoint.h"
#include "api/kelvo/v1/workspace.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::api::v1 {
namespace {

// A pattern's place in kPatterns is its number in Pattern, and nothing compares the names with the
// enumerators. An extra row fails to compile because the array is sized by kPatternCount; a
// missing last row would leave null pointers, so change the enumeration, the count and the table
// together.
struct PatternRow {
  const char* name;
  const char* text;
};

// In the order of the Pattern enumeration. PositiveUSD, MaxRateUSDPerHour
// and the CloudAccount patterns are read by the admission rules; the others
// are kept for the platform and read by nothing here.
constexpr PatternRow kPatterns[kPatternCount] = {
    {"Sha256Digest", R"re(^sha256:[0-9a-f]{64}$)re"},
    {"ModuleAttribute", R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*(:[A-Za-z_][A-Za-z0-9_]*)?$)re"},
    {"SemanticVersion", R"re(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)re"},
    {"PythonVersion", R"re(^3\.(1[0-3])$)re"},
    {"ModulePath", R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)re"},
    {"Identifier", R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {"Sha256Digest2", R"re(^sha256:[0-9a-f]{64}$)re"},
    {"Sha256Digest3", R"re(^sha256:[a-f0-9]{64}$)re"},
    {"ImageTag", R"re(^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$)re"},
    {"Identifier2", R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {"ParameterCount", R"re((?i)(?:^|[^a-z0-9])(\d+)b(?:$|[^a-z0-9]))re"},
    {"LetterName64", R"re(^[A-Za-z][A-Za-z0-9_]{0,63}$)re"},
    {"LowerKey64", R"re(^[a-z0-9._-]{1,64}$)re"},
    {"Identifier3", R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {"PositiveUSD", R"re(^[0-9]+(\.[0-9]{1,6})?$)re"},
    {"AmountBelowBillion", R"re(^(0|[1-9][0-9]{0,8})(\.[0-9]{1,6})?$)re"},
    {"MaxRateUSDPerHour", R"re(^[0-9]{1,9}(\.[0-9]{1,6})?$)re"},
    {"AWSAccountID", R"re(^[0-9]{12}$)re"},
    {"LowerUUID", R"re(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re"},
    {"AzureRegion", R"re(^[a-z][a-z0-9]{2,30}$)re"},
    {"GCPProjectID", R"re(^[a-z][-a-z0-9.:]{4,61}[a-z0-9]$)re"},
    {"CountryKey", R"re(^[a-z]{2}$)re"},
    {"GPUModel", R"re(^[A-Z0-9][A-Za-z0-9-]{0,31}$)re"},
    {"Identifier4", R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {"DecimalAmount", R"re(^[0-9]+(\.[0-9]{1,6})?$)re"},
    {"Identifier128", R"re(^[A-Za-z_][A-Za-z0-9_]{0,127}$)re"},
    {"Scope", R"re(^(\*|\*:read|[a-z]+:[a-z]+)$)re"},
    {"UpperName64", R"re(^[A-Z][A-Z0-9_]{0,63}$)re"},
    {"Hex40", R"re(^[a-f0-9]{40}$)re"},
    {"Hex64", R"re(^[a-f0-9]{64}$)re"},
    {"EventType", R"re(^(\*|[a-z][a-z0-9_]*\.([a-z][a-z0-9_]*|\*))$)re"},
    {"Identifier5", R"re(^[A-Za-z_][A-Za-z0-9_]*$)re"},
    {"DecimalAmount2", R"re(^[0-9]+(\.[0-9]{1,6})?$)re"},
};

// A text's position here is its index in startupQuantities(), so add new ones at the end. In
// Kubernetes notation "250m" is 0.25 and "1Gi" is 1,073,741,824.
constexpr const char* kQuantities[] = {"250m", "64", "256Gi", "200Gi", "128Mi", "50Gi", "1Gi", "10Ti", "80Gi", "2048Gi"};

// Owns what init() builds. It is filled only inside build() and is reached through a pointer to
// const afterwards, so readers share it without changing it.
struct Package {
  Lifecycles lifecycles;
  std::vector<refdata::Pattern> patterns;
  std::vector<kube::Quantity> quantities;
  kube::SchemeBuilder builder;
};

// Stops at the first bad constant. The unique_ptr then frees the half-filled Package, so a caller
// gets a complete one or an error.
Result<std::unique_ptr<Package>> build() {
  auto p = std::make_unique<Package>();
  p->lifecycles = buildLifecycles();
  // Appending in table order keeps each vector index equal to the enumeration value: PositiveUSD
  // is 14 and its compiled form lands in patterns[14].
  for (const PatternRow& row : kPatterns) {
    auto re = refdata::Pattern::compile(row.name, row.text);
    if (!re) return fail(re.error().wrap("kelvo.dev/v1"));
    p->patterns.push_back(std::move(*re));
  }
  for (const char* q : kQuantities) {
    auto parsed = kube::Quantity::parse(q);
    // The error carries the text that failed, because the position alone would not tell a reader
    // which constant to correct.
    if (!parsed) return fail(errorf("kelvo.dev/v1: quantity {}: {}", q, parsed.error().what()));
    p->quantities.push_back(*parsed);
  }
  // addMetaKinds also needs the group and version, so a lambda supplies them; the functions below
  // take just the scheme. kGroupVersion() does not read the Package, so it can be used while the
  // Package is still being built.
  p->builder.add([](kube::Scheme& s) { return kube::addMetaKinds(s, kGroupVersion()); });
  // One entry per kind file, in file order.
  p->builder.add(addAgentKinds);
  p->builder.add(addAgentGroupKinds);
  p->builder.add(addAppKinds);
  p->builder.add(addAttemptKinds);
  p->builder.add(addBudgetKinds);
  p->builder.add(addCloudAccountKinds);
  p->builder.add(addConnectionKinds);
  p->builder.add(addCreditGrantKinds);
  p->builder.add(addEnrollmentTokenKinds);
  p->builder.add(addEnvironmentKinds);
  p->builder.add(addFunctionKinds);
  p->builder.add(addFunctionCallKinds);
  p->builder.add(addImageKinds);
  p->builder.add(addInferenceEndpointKinds);
  p->builder.add(addJobKinds);
  p->builder.add(addMarketplaceContractKinds);
  p->builder.add(addMarketplaceEntryKinds);
  p->builder.add(addModelKinds);
  p->builder.add(addNodeKinds);
  p->builder.add(addOfferingKinds);
  p->builder.add(addPipelineKinds);
  p->builder.add(addPoolKinds);
  p->builder.add(addPoolActionKinds);
  p->builder.add(addReservedHostKinds);
  p->builder.add(addSandboxKinds);
  p->builder.add(addSecretKinds);
  p->builder.add(addServiceAccountKinds);
  p->builder.add(addSweepKinds);
  p->builder.add(addTopUpKinds);
  p->builder.add(addVolumeKinds);
  p->builder.add(addWebhookEndpointKinds);
  p->builder.add(addWorkspaceKinds);
  return p;
}

// Built by init(), once, from main; never on first use.
const Package* built = nullptr;

// The common gate for reading the Package. Use before init() is a programming error with no value
// to return, so it prints one line and aborts.
const Package& package() {
  if (built == nullptr) {
    std::fprintf(stderr, "fatal: kelvo.dev/v1 used before start-up\n");
    std::abort();
  }
  return *built;
}

// Reads the constant table and not the Package, so patternName() works without init(). The index
// is not range-checked: p has to be one of the enumerators.
const PatternRow& row(Pattern p) { return kPatterns[static_cast<std::size_t>(p)]; }

// The compiled counterpart of row(): same index, but it needs init() to have succeeded.
const refdata::Pattern& pattern(Pattern p) { return package().patterns[static_cast<std::size_t>(p)]; }

}  // namespace

// A function-local static is made on first call, so the value is ready whatever the order of
// static initialisation, and the reference stays valid for callers.
const kube::GroupVersion& kGroupVersion() {
  static const kube::GroupVersion gv{"kelvo.dev", "v1"};
  return gv;
}

const kube::SchemeBuilder& schemeBuilder() { return package().builder; }

Status addToScheme(kube::Scheme& s) { return schemeBuilder().addToScheme(s); }

// A second call after success changes nothing and returns success. After a failure built stays
// null, so initialized() still says false. No lock guards the pointer, so init() has to finish
// before other threads use the accessors.
Status init() {
  if (built != nullptr) return {};
  auto p = build();
  if (!p) return fail(p.error());
  // Ownership passes to the global pointer and the Package is not deleted, which keeps every
  // reference given out by the accessors valid until the program ends.
  built = p->release();
  return {};
}

// Tests the pointer directly instead of calling package(), so it can answer false where package()
// would abort.
bool initialized() { return built != nullptr; }

const char* patternName(Pattern p) { return row(p).name; }

// Returns the expression held by the compiled pattern, so unlike patternName() it needs init().
const std::string& patternText(Pattern p) { return pattern(p).expr(); }

// Because the search may match anywhere in s, a whole-string check comes from "^" and "$" in the
// pattern text. PositiveUSD accepts "12.5" and rejects "12.1234567", which has seven fractional
// digits; ParameterCount has no outer anchors and finds its number inside a longer name.
bool patternMatches(Pattern p, std::string_view s) { return pattern(p).matches(s); }

// Element 0 is the whole match and element 1 the first group, so a pattern without groups, such as
// Hex40, gives "" even when it matches. For ParameterCount, "model-70b-chat" matches "-70b-" and
// returns "70". The result is a copy and does not depend on s staying alive.
std::string patternCapture(Pattern p, std::string_view s) {
  auto m = pattern(p).submatches(s);
  if (!m || m->size() < 2) return "";
  return std::string((*m)[1]);
}

const std::vector<kube::Quantity>& startupQuantities() { return package().quantities; }

const Lifecycles& lifecycles() { return package().lifecycles; }

}  // namespace kelvo::api::v1
