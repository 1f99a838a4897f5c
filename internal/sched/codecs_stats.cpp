// The JSON codecs of the reliability statistics and the chain's records.

#include "internal/json/nlohmann.h"
#include "internal/records/codec.h"
#include "internal/sched/chain.h"

namespace kelvo::sched {

KELVO_RECORD_CODEC(Stats);
KELVO_RECORD_CODEC(Reliability);
KELVO_RECORD_CODEC(Rejection);
KELVO_RECORD_CODEC(Cost);

}  // namespace kelvo::sched
