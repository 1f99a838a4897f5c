// The postamble at the end of a pack blob, which locates the pack's own
// index: read from the pack as stored, before anything is decrypted.
#include "internal/snapshot/quarnel/contents.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::readPostamble(kelvo::fuzz::text(data, size));
  return 0;
}
