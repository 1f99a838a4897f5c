// The maintenance schedule blob "quarnel.maintenance", once decrypted.
#include "internal/snapshot/quarnel/maintenance.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::decodeSchedule(kelvo::fuzz::text(data, size));
  return 0;
}
