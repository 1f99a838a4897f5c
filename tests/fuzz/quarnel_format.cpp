// The format blob "quarnel.repository", the one blob a repository keeps in
// the clear.
#include "internal/snapshot/quarnel/format.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::decodeFormatBlob(kelvo::fuzz::text(data, size));
  return 0;
}
