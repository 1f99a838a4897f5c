/*
 * Adds one kind and its list to the caller's scheme, passing back that call's Status.
 */
#include "api/kelvo/v1/image.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addImageKinds(kube::Scheme& s) {
  return s.add<Image, ImageList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
