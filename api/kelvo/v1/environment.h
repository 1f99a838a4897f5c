// The Environment kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using EnvironmentSpec = RawObject;
using EnvironmentStatus = RawObject;

struct Environment : Object<EnvironmentSpec, EnvironmentStatus> {
  static constexpr const char* kKind = "Environment";
};
KELVO_KIND(Environment);
struct EnvironmentList : List<Environment> {
  static constexpr const char* kKind = "EnvironmentList";
};
KELVO_KIND(EnvironmentList);

// Registers Environment, EnvironmentList under kelvo.dev/v1.
Status addEnvironmentKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
