#include "api/kelvo/v1/image.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addImageKinds(kube::Scheme& s) {
  return s.add<Image, ImageList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Image);
KELVO_RECORD_CODEC(kelvo::api::v1::ImageList);
