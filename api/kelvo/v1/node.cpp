#include "api/kelvo/v1/node.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addNodeKinds(kube::Scheme& s) {
  return s.add<Node, NodeList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Node);
KELVO_RECORD_CODEC(kelvo::api::v1::NodeList);
