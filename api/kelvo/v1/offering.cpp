#include "api/kelvo/v1/offering.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addOfferingKinds(kube::Scheme& s) {
  return s.add<Offering, OfferingList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Offering);
KELVO_RECORD_CODEC(kelvo::api::v1::OfferingList);
