#include "api/kelvo/v1/top_up.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addTopUpKinds(kube::Scheme& s) {
  return s.add<TopUp, TopUpList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::TopUp);
KELVO_RECORD_CODEC(kelvo::api::v1::TopUpList);
