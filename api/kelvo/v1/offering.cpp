/*
 * Adds Offering and OfferingList to a scheme under the shared group version.
 */
#include "api/kelvo/v1/offering.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addOfferingKinds(kube::Scheme& s) {
  return s.add<Offering, OfferingList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
