// The maintenance tests on Windows, where the second reader's peers are
// missing: the snapshots are checked by restoring them alone.
#include "tests/internal/snapshot/quarnel/maintenance_fixture.h"

namespace kelvo::snapshot::quarnel {

bool maintenance_fixture::secondReaderRuns() { return false; }

}  // namespace kelvo::snapshot::quarnel
