// The JSON codecs of the market snapshot and its provider records.

#include "internal/json/nlohmann.h"
#include "internal/records/codec.h"
#include "internal/sched/market.h"

namespace kelvo::sched {

KELVO_RECORD_CODEC(GangCaps);
KELVO_RECORD_CODEC(ProviderFacts);
KELVO_RECORD_CODEC(Freshness);
KELVO_RECORD_CODEC(Snapshot);

}  // namespace kelvo::sched
