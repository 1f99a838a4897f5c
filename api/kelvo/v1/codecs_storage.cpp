// The codecs of the Volume records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/volume.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for volume sources, specs, storage, uploads, grants and revisions. The
// Volume kind and its list are in codecs_kinds.cpp; VolumeRevisionList gets its codec here
// although addVolumeKinds there does not register it.
KELVO_RECORD_CODEC(VolumeUploadSource);
KELVO_RECORD_CODEC(HuggingFaceSource);
KELVO_RECORD_CODEC(VolumeGitSource);
KELVO_RECORD_CODEC(URLSource);
KELVO_RECORD_CODEC(S3Source);
KELVO_RECORD_CODEC(ConnectionQuerySource);
KELVO_RECORD_CODEC(VolumeSource);
KELVO_RECORD_CODEC(VolumeSpec);
KELVO_RECORD_CODEC(VolumeStorage);
KELVO_RECORD_CODEC(VolumeHolder);
KELVO_RECORD_CODEC(VolumeImport);
KELVO_RECORD_CODEC(VolumeStatus);
KELVO_RECORD_CODEC(VolumeUploadRequest);
KELVO_RECORD_CODEC(VolumeGrantCredentials);
KELVO_RECORD_CODEC(VolumeGrant);
KELVO_RECORD_CODEC(VolumeUpload);
KELVO_RECORD_CODEC(VolumeSnapshotRef);
KELVO_RECORD_CODEC(VolumeUploadCommit);
KELVO_RECORD_CODEC(VolumeRevision);
KELVO_RECORD_CODEC(VolumeRevisionList);

}  // namespace kelvo::api::v1
