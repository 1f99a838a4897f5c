#include "api/kelvo/v1/workspace.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addWorkspaceKinds(kube::Scheme& s) {
  return s.add<Workspace, WorkspaceList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Workspace);
KELVO_RECORD_CODEC(kelvo::api::v1::WorkspaceList);
