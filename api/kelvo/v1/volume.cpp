/*
 * Adds Volume and its list to a scheme in one call.
 */
#include "api/kelvo/v1/volume.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addVolumeKinds(kube::Scheme& s) {
  return s.add<Volume, VolumeList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
