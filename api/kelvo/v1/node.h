// The Node kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using NodeStatus = RawObject;

struct Node : Object<None, NodeStatus> {
  static constexpr const char* kKind = "Node";
};
KELVO_KIND(Node);
struct NodeList : List<Node> {
  static constexpr const char* kKind = "NodeList";
};
KELVO_KIND(NodeList);

// Registers Node, NodeList under kelvo.dev/v1.
Status addNodeKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
