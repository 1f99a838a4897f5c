// The ReservedHost kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using ReservedHostStatus = RawObject;

struct ReservedHost : Object<None, ReservedHostStatus> {
  static constexpr const char* kKind = "ReservedHost";
};
KELVO_KIND(ReservedHost);
struct ReservedHostList : List<ReservedHost> {
  static constexpr const char* kKind = "ReservedHostList";
};
KELVO_KIND(ReservedHostList);

// Registers ReservedHost, ReservedHostList under kelvo.dev/v1.
Status addReservedHostKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
