// Directory objects of a repository: the listing of one directory of a
// snapshot, whose names reach the file system on a restore.
#include "internal/snapshot/quarnel/objects.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kelvo::snapshot::quarnel::decodeDirectory(kelvo::fuzz::text(data, size));
  return 0;
}
