#include "api/kelvo/v1/reserved_host.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addReservedHostKinds(kube::Scheme& s) {
  return s.add<ReservedHost, ReservedHostList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::ReservedHost);
KELVO_RECORD_CODEC(kelvo::api::v1::ReservedHostList);
