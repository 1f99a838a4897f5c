// The codecs of the plugin's configuration records, built once here.
#include "internal/providers/kubernetes/plugin.h"
#include "internal/records/codec.h"

namespace kelvo::providers::kubernetes {

KELVO_RECORD_CODEC(GPUConfig);
KELVO_RECORD_CODEC(Config);
KELVO_RECORD_CODEC(GPU);

}  // namespace kelvo::providers::kubernetes
