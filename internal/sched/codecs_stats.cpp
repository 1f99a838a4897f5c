// The JSON codecs of the reliability statistics and the chain's records.
#include <nlohmann/json.hpp>

#include "internal/records/codec.h"
#include "internal/sched/chain.h"

KELVO_RECORD_CODEC(kelvo::sched::Stats);
KELVO_RECORD_CODEC(kelvo::sched::Reliability);
KELVO_RECORD_CODEC(kelvo::sched::Rejection);
KELVO_RECORD_CODEC(kelvo::sched::Cost);
