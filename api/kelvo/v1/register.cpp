#include "api/kelvo/v1/register.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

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

namespace kelvo::api::v1 {
namespace {

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "fatal: kelvo.dev/v1 start-up: %s\n", what.c_str());
  std::exit(1);
}

// Patterns 15 and 17 to 23 are read by the admission rules; the others are
// kept for the platform and read by nothing here.
constexpr const char* kPatterns[kPatternCount] = {
    R"re(^sha256:[0-9a-f]{64}$)re",  // 1
    R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*(:[A-Za-z_][A-Za-z0-9_]*)?$)re",  // 2
    R"re(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)re",  // 3
    R"re(^3\.(1[0-3])$)re",  // 4
    R"re(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)re",  // 5
    R"re(^[A-Za-z_][A-Za-z0-9_]*$)re",  // 6
    R"re(^sha256:[0-9a-f]{64}$)re",  // 7
    R"re(^sha256:[a-f0-9]{64}$)re",  // 8
    R"re(^[A-Za-z0-9_][A-Za-z0-9._-]{0,127}$)re",  // 9
    R"re(^[A-Za-z_][A-Za-z0-9_]*$)re",  // 10
    R"re((?i)(?:^|[^a-z0-9])(\d+)b(?:$|[^a-z0-9]))re",  // 11
    R"re(^[A-Za-z][A-Za-z0-9_]{0,63}$)re",  // 12
    R"re(^[a-z0-9._-]{1,64}$)re",  // 13
    R"re(^[A-Za-z_][A-Za-z0-9_]*$)re",  // 14
    R"re(^[0-9]+(\.[0-9]{1,6})?$)re",  // 15
    R"re(^(0|[1-9][0-9]{0,8})(\.[0-9]{1,6})?$)re",  // 16
    R"re(^[0-9]{1,9}(\.[0-9]{1,6})?$)re",  // 17
    R"re(^[0-9]{12}$)re",  // 18
    R"re(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)re",  // 19
    R"re(^[a-z][a-z0-9]{2,30}$)re",  // 20
    R"re(^[a-z][-a-z0-9.:]{4,61}[a-z0-9]$)re",  // 21
    R"re(^[a-z]{2}$)re",  // 22
    R"re(^[A-Z0-9][A-Za-z0-9-]{0,31}$)re",  // 23
    R"re(^[A-Za-z_][A-Za-z0-9_]*$)re",  // 24
    R"re(^[0-9]+(\.[0-9]{1,6})?$)re",  // 25
    R"re(^[A-Za-z_][A-Za-z0-9_]{0,127}$)re",  // 26
    R"re(^(\*|\*:read|[a-z]+:[a-z]+)$)re",  // 27
    R"re(^[A-Z][A-Z0-9_]{0,63}$)re",  // 28
    R"re(^[a-f0-9]{40}$)re",  // 29
    R"re(^[a-f0-9]{64}$)re",  // 30
    R"re(^(\*|[a-z][a-z0-9_]*\.([a-z][a-z0-9_]*|\*))$)re",  // 31
    R"re(^[A-Za-z_][A-Za-z0-9_]*$)re",  // 32
    R"re(^[0-9]+(\.[0-9]{1,6})?$)re",  // 33
};

constexpr const char* kQuantities[] = {"250m", "64", "256Gi", "200Gi", "128Mi", "50Gi", "1Gi", "10Ti", "80Gi", "2048Gi"};

struct Package {
  std::vector<std::unique_ptr<RE2>> patterns;
  std::vector<kube::Quantity> quantities;
  kube::SchemeBuilder builder;
};

Package build() {
  Package p;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (int i = 0; i < kPatternCount; ++i) {
    auto re = std::make_unique<RE2>(kPatterns[i], opts);
    if (!re->ok()) fatal("pattern " + std::to_string(i + 1) + ": " + re->error());
    p.patterns.push_back(std::move(re));
  }
  for (const char* q : kQuantities) {
    auto parsed = kube::Quantity::parse(q);
    if (!parsed) fatal(std::string("quantity ") + q + ": " + parsed.error().what());
    p.quantities.push_back(*parsed);
  }
  p.builder.add([](kube::Scheme& s) { return kube::addMetaKinds(s, kGroupVersion()); });
  // One entry per kind file, in file order.
  p.builder.add(addAgentKinds);
  p.builder.add(addAgentGroupKinds);
  p.builder.add(addAppKinds);
  p.builder.add(addAttemptKinds);
  p.builder.add(addBudgetKinds);
  p.builder.add(addCloudAccountKinds);
  p.builder.add(addConnectionKinds);
  p.builder.add(addCreditGrantKinds);
  p.builder.add(addEnrollmentTokenKinds);
  p.builder.add(addEnvironmentKinds);
  p.builder.add(addFunctionKinds);
  p.builder.add(addFunctionCallKinds);
  p.builder.add(addImageKinds);
  p.builder.add(addInferenceEndpointKinds);
  p.builder.add(addJobKinds);
  p.builder.add(addMarketplaceContractKinds);
  p.builder.add(addMarketplaceEntryKinds);
  p.builder.add(addModelKinds);
  p.builder.add(addNodeKinds);
  p.builder.add(addOfferingKinds);
  p.builder.add(addPipelineKinds);
  p.builder.add(addPoolKinds);
  p.builder.add(addPoolActionKinds);
  p.builder.add(addReservedHostKinds);
  p.builder.add(addSandboxKinds);
  p.builder.add(addSecretKinds);
  p.builder.add(addServiceAccountKinds);
  p.builder.add(addSweepKinds);
  p.builder.add(addTopUpKinds);
  p.builder.add(addVolumeKinds);
  p.builder.add(addWebhookEndpointKinds);
  p.builder.add(addWorkspaceKinds);
  return p;
}

// Built once, on the first use or by init(); never during static initialisation.
const Package& package() {
  static const Package p = build();
  return p;
}

const RE2& pattern(int n) {
  if (n < 1 || n > kPatternCount) fatal("no pattern " + std::to_string(n));
  return *package().patterns[static_cast<std::size_t>(n - 1)];
}

}  // namespace

const kube::GroupVersion& kGroupVersion() {
  static const kube::GroupVersion gv{"kelvo.dev", "v1"};
  return gv;
}

const kube::SchemeBuilder& schemeBuilder() { return package().builder; }

Status addToScheme(kube::Scheme& s) { return schemeBuilder().addToScheme(s); }

void init() { (void)package(); }

const std::string& patternText(int n) { return pattern(n).pattern(); }

bool patternMatches(int n, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), pattern(n));
}

std::string patternCapture(int n, std::string_view s) {
  std::string out;
  const RE2& re = pattern(n);
  if (re.NumberOfCapturingGroups() < 1) return out;
  if (!RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re, &out)) return "";
  return out;
}

const std::vector<kube::Quantity>& startupQuantities() { return package().quantities; }

}  // namespace kelvo::api::v1
