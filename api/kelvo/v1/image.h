// The Image kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using ImageSpec = RawObject;
using ImageBuildStatus = RawObject;

struct Image : Object<ImageSpec, ImageBuildStatus> {
  static constexpr const char* kKind = "Image";
};
KELVO_KIND(Image);
struct ImageList : List<Image> {
  static constexpr const char* kKind = "ImageList";
};
KELVO_KIND(ImageList);

// Registers Image, ImageList under kelvo.dev/v1.
Status addImageKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
