// The lists of chunks of a repository's large objects, and the object IDs
// they hold.
#include "internal/snapshot/quarnel/objects.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo::snapshot::quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ids = indirectEntries(kelvo::fuzz::text(data, size));
  if (!ids) return 0;
  for (const std::string& id : *ids) (void)parseObjectID(id);
  return 0;
}
