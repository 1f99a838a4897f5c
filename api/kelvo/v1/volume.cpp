#include "api/kelvo/v1/volume.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addVolumeKinds(kube::Scheme& s) {
  return s.add<Volume, VolumeList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Volume);
KELVO_RECORD_CODEC(kelvo::api::v1::VolumeList);
