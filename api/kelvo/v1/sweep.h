// The Sweep kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using SweepSpec = RawObject;
using SweepStatus = RawObject;

struct Sweep : Object<SweepSpec, SweepStatus> {
  static constexpr const char* kKind = "Sweep";
};
KELVO_KIND(Sweep);
struct SweepList : List<Sweep> {
  static constexpr const char* kKind = "SweepList";
};
KELVO_KIND(SweepList);

// Registers Sweep, SweepList under kelvo.dev/v1.
Status addSweepKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
