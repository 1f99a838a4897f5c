// The codecs of the kinds and list kinds: one line each, in registration
// order of their files.
#include "internal/records/codec.h"

#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/workspace.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(ReservedHost);
KELVO_RECORD_CODEC(ReservedHostList);
KELVO_RECORD_CODEC(Volume);
KELVO_RECORD_CODEC(VolumeList);
KELVO_RECORD_CODEC(Workspace);
KELVO_RECORD_CODEC(WorkspaceList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addReservedHostKinds(kube::Scheme& s) {
  return s.add<ReservedHost, ReservedHostList>(kGroupVersion());
}

Status addVolumeKinds(kube::Scheme& s) {
  return s.add<Volume, VolumeList>(kGroupVersion());
}

Status addWorkspaceKinds(kube::Scheme& s) {
  return s.add<Workspace, WorkspaceList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
