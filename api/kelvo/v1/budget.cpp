/*
 * Adds Budget and its list to the scheme in one call.
 */
#include "api/kelvo/v1/budget.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addBudgetKinds(kube::Scheme& s) {
  return s.add<Budget, BudgetList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
