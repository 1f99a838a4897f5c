/*
 * Adds the object and list types together and passes the scheme's status back.
 */
#include "api/kelvo/v1/workspace.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addWorkspaceKinds(kube::Scheme& s) {
  return s.add<Workspace, WorkspaceList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
