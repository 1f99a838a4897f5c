/*
 * Adds Sandbox and its list to a scheme in one call.
 */
#include "api/kelvo/v1/sandbox.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addSandboxKinds(kube::Scheme& s) {
  return s.add<Sandbox, SandboxList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
