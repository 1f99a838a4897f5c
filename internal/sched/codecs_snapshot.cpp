// The JSON codecs of the market snapshot and its provider records.
#include <nlohmann/json.hpp>

#include "internal/records/codec.h"
#include "internal/sched/market.h"

KELVO_RECORD_CODEC(kelvo::sched::ProviderFacts);
KELVO_RECORD_CODEC(kelvo::sched::Freshness);
KELVO_RECORD_CODEC(kelvo::sched::Snapshot);
