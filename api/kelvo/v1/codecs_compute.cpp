// The codecs of the Workspace and ReservedHost records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/reserved_host.h"
#include "api/kelvo/v1/workspace.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for the parts of workspaces and reserved hosts, including the node GPU
// and inventory records. The Workspace and ReservedHost kinds themselves, with their lists and
// registration functions, are in codecs_kinds.cpp, so this part registers nothing.
KELVO_RECORD_CODEC(WorkspaceSchedule);
KELVO_RECORD_CODEC(WorkspaceSpec);
KELVO_RECORD_CODEC(WorkspaceReservation);
KELVO_RECORD_CODEC(WorkspaceSession);
KELVO_RECORD_CODEC(WorkspaceSessionReceipt);
KELVO_RECORD_CODEC(WorkspaceSSHConnect);
KELVO_RECORD_CODEC(WorkspaceURL);
KELVO_RECORD_CODEC(WorkspaceConnect);
KELVO_RECORD_CODEC(WorkspaceEndpoint);
KELVO_RECORD_CODEC(WorkspaceHome);
KELVO_RECORD_CODEC(WorkspaceStatus);
KELVO_RECORD_CODEC(HostReservation);
KELVO_RECORD_CODEC(NodeGPU);
KELVO_RECORD_CODEC(NodeInventory);
KELVO_RECORD_CODEC(ReservedHostConnect);
KELVO_RECORD_CODEC(ReservedHostStatus);

}  // namespace kelvo::api::v1
