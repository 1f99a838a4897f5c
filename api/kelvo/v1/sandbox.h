// The Sandbox kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using SandboxSpec = RawObject;
using SandboxStatus = RawObject;

struct Sandbox : Object<SandboxSpec, SandboxStatus> {
  static constexpr const char* kKind = "Sandbox";
};
KELVO_KIND(Sandbox);
struct SandboxList : List<Sandbox> {
  static constexpr const char* kKind = "SandboxList";
};
KELVO_KIND(SandboxList);

// Registers Sandbox, SandboxList under kelvo.dev/v1.
Status addSandboxKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
