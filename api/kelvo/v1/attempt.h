// The Attempt kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using AttemptSpec = RawObject;
using AttemptStatus = RawObject;

struct Attempt : Object<AttemptSpec, AttemptStatus> {
  static constexpr const char* kKind = "Attempt";
};
KELVO_KIND(Attempt);
struct AttemptList : List<Attempt> {
  static constexpr const char* kKind = "AttemptList";
};
KELVO_KIND(AttemptList);

// Registers Attempt, AttemptList under kelvo.dev/v1.
Status addAttemptKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
