// The Workspace kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using WorkspaceSpec = RawObject;
using WorkspaceStatus = RawObject;

struct Workspace : Object<WorkspaceSpec, WorkspaceStatus> {
  static constexpr const char* kKind = "Workspace";
};
KELVO_KIND(Workspace);
struct WorkspaceList : List<Workspace> {
  static constexpr const char* kKind = "WorkspaceList";
};
KELVO_KIND(WorkspaceList);

// Registers Workspace, WorkspaceList under kelvo.dev/v1.
Status addWorkspaceKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
