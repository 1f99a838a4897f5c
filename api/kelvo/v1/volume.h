// The Volume kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using VolumeSpec = RawObject;
using VolumeStatus = RawObject;

struct Volume : Object<VolumeSpec, VolumeStatus> {
  static constexpr const char* kKind = "Volume";
};
KELVO_KIND(Volume);
struct VolumeList : List<Volume> {
  static constexpr const char* kKind = "VolumeList";
};
KELVO_KIND(VolumeList);

// Registers Volume, VolumeList under kelvo.dev/v1.
Status addVolumeKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
