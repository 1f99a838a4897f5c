#include "api/kelvo/v1/sandbox.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addSandboxKinds(kube::Scheme& s) {
  return s.add<Sandbox, SandboxList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Sandbox);
KELVO_RECORD_CODEC(kelvo::api::v1::SandboxList);
