#include "api/kelvo/v1/connection.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addConnectionKinds(kube::Scheme& s) {
  return s.add<Connection, ConnectionList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Connection);
KELVO_RECORD_CODEC(kelvo::api::v1::ConnectionList);
