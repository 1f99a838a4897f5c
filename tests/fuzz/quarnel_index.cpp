// Index blobs of a repository (version 2, binary), after their decryption:
// every length and offset comes from the blob.
#include "internal/snapshot/quarnel/index.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::decodeIndex(kelvo::fuzz::text(data, size));
  return 0;
}
