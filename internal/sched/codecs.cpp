// The JSON codecs of the placement records are instantiated in a few files
// (each a few seconds to build): offerings and candidates here, the
// snapshot in codecs_snapshot.cpp, statistics and the chain's records in
// codecs_stats.cpp, the profile in profile.cpp beside its YAML forms.

#include "internal/json/nlohmann.h"
#include "internal/records/codec.h"
#include "internal/sched/offering.h"

namespace kelvo::sched {

KELVO_RECORD_CODEC(Shape);
KELVO_RECORD_CODEC(OfferingKey);
KELVO_RECORD_CODEC(Offering);
KELVO_RECORD_CODEC(WarmCandidate);
KELVO_RECORD_CODEC(NodeCandidate);
KELVO_RECORD_CODEC(PoolCandidate);

}  // namespace kelvo::sched
