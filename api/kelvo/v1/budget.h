// The Budget kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using BudgetSpec = RawObject;
using BudgetStatus = RawObject;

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
