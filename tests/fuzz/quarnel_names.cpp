// The names of a repository's blobs and contents as a bucket lists them:
// each line of the input is a name, read as a content ID, an object ID and
// an index blob's name, and the lines together are the listing from which
// the index blobs to merge are chosen.
#include <vector>

#include "internal/snapshot/quarnel/index.h"
#include "internal/snapshot/quarnel/objects.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo::snapshot::quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<BlobInfo> listing;
  for (std::string_view rest = kelvo::fuzz::text(data, size); !rest.empty();) {
    std::string_view name = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    (void)parseContentID(name);
    (void)parseObjectID(name);
    (void)parseIndexBlobName(name);
    listing.push_back({std::string(name), 0, {}});
  }
  for (bool strict : {false, true}) (void)indexSetOf(listing, strict);
  return 0;
}
