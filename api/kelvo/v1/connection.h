// The Connection kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using ConnectionSpec = RawObject;
using ConnectionStatus = RawObject;

struct Connection : Object<ConnectionSpec, ConnectionStatus> {
  static constexpr const char* kKind = "Connection";
};
KELVO_KIND(Connection);
struct ConnectionList : List<Connection> {
  static constexpr const char* kKind = "ConnectionList";
};
KELVO_KIND(ConnectionList);

// Registers Connection, ConnectionList under kelvo.dev/v1.
Status addConnectionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
