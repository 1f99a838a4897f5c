/*
 * Adds App and its list to the scheme in one call.
 */
#include "api/kelvo/v1/app.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addAppKinds(kube::Scheme& s) {
  return s.add<App, AppList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
