// The JSON codecs of the placement records are instantiated in a few files
// (each a few seconds to build): offerings and candidates here, the
// snapshot in codecs_snapshot.cpp, statistics and the chain's records in
// codecs_stats.cpp, the profile in profile.cpp beside its YAML forms.
#include <nlohmann/json.hpp>

#include "internal/records/codec.h"
#include "internal/sched/offering.h"

KELVO_RECORD_CODEC(kelvo::sched::OfferingKey);
KELVO_RECORD_CODEC(kelvo::sched::Offering);
KELVO_RECORD_CODEC(kelvo::sched::WarmCandidate);
KELVO_RECORD_CODEC(kelvo::sched::NodeCandidate);
KELVO_RECORD_CODEC(kelvo::sched::PoolCandidate);
