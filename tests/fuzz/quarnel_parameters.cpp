// The repository parameters sealed in the format blob, once decrypted, and
// the checks a creator applies to them.
#include "internal/snapshot/quarnel/format.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo::snapshot::quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = decodeParameters(kelvo::fuzz::text(data, size));
  if (p) (void)checkParameters(*p);
  return 0;
}
