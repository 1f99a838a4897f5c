/*
 * Adds Node and NodeList to a scheme under the shared group version.
 */
#include "api/kelvo/v1/node.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addNodeKinds(kube::Scheme& s) {
  return s.add<Node, NodeList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
