// The codecs of the records several kinds share.
#include "internal/records/codec.h"

#include "api/kelvo/v1/common.h"

namespace kelvo::api::v1 {

// Instantiates the codecs for the records declared in common.h, one line per record and in the
// same order as there. A record added to that header needs its line here; none of them is a kind,
// so nothing is registered.
KELVO_RECORD_CODEC(Resources);
KELVO_RECORD_CODEC(SecretKeySelector);
KELVO_RECORD_CODEC(EnvVarSource);
KELVO_RECORD_CODEC(EnvVar);
KELVO_RECORD_CODEC(Egress);
KELVO_RECORD_CODEC(Network);
KELVO_RECORD_CODEC(Placement);
KELVO_RECORD_CODEC(ImageProcess);
KELVO_RECORD_CODEC(ImageStatus);
KELVO_RECORD_CODEC(DurationBand);
KELVO_RECORD_CODEC(CostSegments);
KELVO_RECORD_CODEC(Cost);
KELVO_RECORD_CODEC(USDBand);
KELVO_RECORD_CODEC(StartupEstimate);
KELVO_RECORD_CODEC(PlacementPreview);
KELVO_RECORD_CODEC(EstimateWarning);
KELVO_RECORD_CODEC(BlockingReason);
KELVO_RECORD_CODEC(Estimate);

}  // namespace kelvo::api::v1
