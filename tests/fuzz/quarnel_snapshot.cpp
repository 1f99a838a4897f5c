// Snapshot manifests of a repository: a saved revision's source, times,
// counts and root entry.
#include "internal/snapshot/quarnel/objects.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::decodeSnapshotManifest(kelvo::fuzz::text(data, size));
  return 0;
}
