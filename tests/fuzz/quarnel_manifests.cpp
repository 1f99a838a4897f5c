// Batches of a repository's manifest store, as their gzip blobs and as the
// JSON text within them.
#include "internal/snapshot/quarnel/objects.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo::snapshot::quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kelvo::fuzz::text(data, size);
  (void)decodeManifestBatch(text);
  if (auto unzipped = gunzipBytes(text)) (void)decodeManifestBatch(*unzipped);
  return 0;
}
