// The Budget kind of kelvo.dev/v1: a spending limit over a period and a scope,
// and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

struct BudgetScope {
  std::string Project;
  // In Kubernetes an empty LabelSelector matches everything, so a present but empty selector must
  // not be treated like an absent one.
  std::optional<kube::LabelSelector> Selector;
  friend bool operator==(const BudgetScope&, const BudgetScope&) = default;
};
KELVO_RECORD(BudgetScope,
  KELVO_FIELD(Project, "project", Empty),
  KELVO_FIELD(Selector, "selector", Empty));

struct BudgetNotify {
  std::vector<std::string> Emails;
  friend bool operator==(const BudgetNotify&, const BudgetNotify&) = default;
};
KELVO_RECORD(BudgetNotify,
  KELVO_FIELD(Emails, "emails", Empty));

struct BudgetSpec {
  // Text, so equality sees "100" and "100.0" as different limits. Parse it before any arithmetic.
  std::string LimitUSD;
  std::string Period;
  std::optional<BudgetScope> Scope;
  std::string Action;
  // Whole numbers of the same type as BudgetStatus::NotifiedThresholds, so entries of the two
  // lists can be compared directly.
  std::vector<std::int64_t> Thresholds;
  std::optional<BudgetNotify> Notify;
  friend bool operator==(const BudgetSpec&, const BudgetSpec&) = default;
};
KELVO_RECORD(BudgetSpec,
  KELVO_FIELD(LimitUSD, "limitUSD", Always),
  KELVO_FIELD(Period, "period", Empty),
  KELVO_FIELD(Scope, "scope", Empty),
  KELVO_FIELD(Action, "action", Empty),
  KELVO_FIELD(Thresholds, "thresholds", Empty),
  KELVO_FIELD(Notify, "notify", Empty));

// StartTime is required by its type while EndTime may be absent, so code that measures the period
// has to handle an open end.
struct BudgetPeriodWindow {
  kube::Time StartTime;
  std::optional<kube::Time> EndTime;
  friend bool operator==(const BudgetPeriodWindow&, const BudgetPeriodWindow&) = default;
};
KELVO_RECORD(BudgetPeriodWindow,
  KELVO_FIELD(StartTime, "startTime", Always),
  KELVO_FIELD(EndTime, "endTime", Empty));

struct BudgetStatus {
  std::optional<BudgetPeriodWindow> CurrentPeriod;
  std::string SpentUSD;
  // Stored apart from SpentUSD, so held and spent money can be reported separately.
  std::string HeldUSD;
  std::string RemainingUSD;
  // A whole percentage with no upper bound in its type, so do not assume it stops at 100.
  std::int32_t PercentUsed = 0;
  // Records which thresholds have been notified, kept in the status so that it outlives a single
  // pass over the budget.
  std::vector<std::int64_t> NotifiedThresholds;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const BudgetStatus&, const BudgetStatus&) = default;
};
KELVO_RECORD(BudgetStatus,
  KELVO_FIELD(CurrentPeriod, "currentPeriod", Empty),
  KELVO_FIELD(SpentUSD, "spentUSD", Empty),
  KELVO_FIELD(HeldUSD, "heldUSD", Empty),
  KELVO_FIELD(RemainingUSD, "remainingUSD", Empty),
  KELVO_FIELD(PercentUsed, "percentUsed", Always),
  KELVO_FIELD(NotifiedThresholds, "notifiedThresholds", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty));

// Limits and scope come from BudgetSpec, the running figures from BudgetStatus.
struct Budget : Object<BudgetSpec, BudgetStatus> {
  static constexpr const char* kKind = "Budget";
};
KELVO_KIND(Budget);
struct BudgetList : List<Budget> {
  static constexpr const char* kKind = "BudgetList";
};
KELVO_KIND(BudgetList);

// Registers Budget, BudgetList under kelvo.dev/v1.
Status addBudgetKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
