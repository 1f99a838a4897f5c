// The blobs that describe a repository as a whole: the format blob
// "quarnel.repository", which is kept in the clear, and the blob
// configuration "quarnel.blobcfg" once decrypted.
#include "internal/snapshot/quarnel/format.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo::snapshot::quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kelvo::fuzz::text(data, size);
  (void)decodeFormatBlob(text);
  (void)decodeBlobCfg(text);
  return 0;
}
