// The JSON manifest beside a tar.zst snapshot ("tarzst/ID.json"), read by
// nlohmann's reader as the first JSON value of the object.
#include "internal/snapshot/tarzst/tarzst.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarzst::decodeManifest(fuzz::text(data, size));
  return 0;
}
