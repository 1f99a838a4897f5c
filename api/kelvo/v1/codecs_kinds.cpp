// The codecs of the kinds and list kinds: one line each, in registration
// order of their files.
#include "internal/records/codec.h"

#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/volume.h"
#include "api/kelvo/v1/workspace.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(ReservedHost);
KELVO_RECORD_CODEC(ReservedHostList);
KELVO_RECORD_CODEC(Volume);
KELVO_RECORD_CODEC(VolumeList);
KELVO_RECORD_CODEC(Workspace);
KELVO_RECORD_CODEC(WorkspaceList);

}  // namespace kelvo::api::v1
