// The platform's defaults and admission rules of Pools, EnrollmentTokens,
// CloudAccounts and PoolActions. No client command runs them; they are the
// platform's reference rules, kept beside the records they check.
//
// A default fills only an empty or absent field, so applying the defaults
// twice is applying them once, and an explicit zero stays. A validator never
// stops at the first violation: it returns every field error it finds, in
// the order of its rules, as Kubernetes' field errors (type, path, bad value,
// detail). The validators refuse the empty values that the defaults fill.
// The rules read the compiled patterns, so init() must have run.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "api/kelvo/v1/cloud_account.h"
#include "api/kelvo/v1/enrollment_token.h"
#include "api/kelvo/v1/pool.h"
#include "api/kelvo/v1/pool_action.h"
#include "internal/base/context.h"
#include "internal/kube/fieldpath.h"
#include "internal/kube/meta.h"

namespace kelvo::api::v1 {

// The values of the text types the rules check, in the order their
// not-supported errors list them.
inline constexpr std::string_view RoutingModes[] = {"Prefer", "Only"};
inline constexpr std::string_view WaitPolicies[] = {"Never", "Cheaper", "Timeout"};
inline constexpr std::string_view BurstPolicies[] = {"Allow", "Approve", "Deny"};
inline constexpr std::string_view ActModes[] = {"Off", "Shadow", "Propose", "Auto"};
inline constexpr std::string_view ActActionTypes[] = {"IdleReclaim", "Drain", "Defragment", "WaitTuning", "Burst"};
inline constexpr std::string_view BudgetPeriods[] = {"Monthly", "Total"};
inline constexpr std::string_view ObserveResources[] = {"Inventory", "GPUs", "Spend"};
// The one accepted GCP grant method; "WorkloadIdentity" is refused with a
// reason of its own (gcpMethod).
inline constexpr std::string_view GCPGrantMethods[] = {"OAuth"};
// "Pending" is the default; the pool approve and reject commands set the others.
inline constexpr std::string_view PoolActionDecisions[] = {"Pending", "Approved", "Rejected"};

// Routing mode "Prefer", wait policy "Timeout" after 30 minutes, bursts to
// the market on approval, a 7-day prediction horizon, act mode "Off".
void SetDefaults(Pool& pool);
// A time to live of 24 hours.
void SetDefaults(EnrollmentToken& token);
// Inventory, GPUs and Spend observed unless the provider is key-only, a sync
// every hour; an execute block runs monthly, capped per hour at its credit
// limit, bursting freely; a Kubernetes binding waits 10 minutes to scale up
// in region "us"; a GCP binding grants by OAuth.
void SetDefaults(CloudAccount& account);
// Decision "Pending".
void SetDefaults(PoolAction& action);

kube::field::ErrorList Validate(const Pool& pool);
kube::field::ErrorList Validate(const EnrollmentToken& token);
kube::field::ErrorList Validate(const CloudAccount& account);

// One automatic action policy at path (spec.act.policies[i]), by its action.
kube::field::ErrorList validate(const PoolActPolicy& policy, const kube::field::Path& path);
// The Kubernetes binding at path (spec.kubernetes): an absent one is
// required and nothing else is checked.
kube::field::ErrorList validate(const std::optional<KubernetesAccount>& account, const kube::field::Path& path);

// "OAuth"; "WorkloadIdentity" is forbidden with its reason, anything else
// (the empty value included) not supported.
kube::field::ErrorList gcpMethod(const kube::field::Path& path, std::string_view method);
// A positive decimal amount under $1,000,000,000 with at most 6 fractional
// digits: the digits before the point are counted, not their value, so
// "000000001" passes and "0000000001" does not.
kube::field::ErrorList positiveUSD(const kube::field::Path& path, std::string_view amount);
// Nothing when d is absent or min <= d <= max; otherwise one invalid error
// with the durations in Go's notation ("must be from 1m0s to 24h0m0s").
kube::field::ErrorList hostbayWithin(const kube::field::Path& path, const std::optional<kube::GoDuration>& d,
                                     Duration min, Duration max);
// Nothing when value equals one of allowed exactly; otherwise one
// not-supported error listing allowed in order.
kube::field::ErrorList hostbayOneOf(const kube::field::Path& path, std::string_view value,
                                    std::span<const std::string_view> allowed);

}  // namespace kelvo::api::v1
