// Index blobs: the version 2 binary index, the names of index and epoch
// marker blobs, and the current set a reader merges.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/quarnel/ids.h"

namespace kelvo::snapshot::quarnel {

// Encodes entries (any order; they are sorted by key) as an index of
// version 2. All IDs must have hashes of one length.
Result<Bytes> encodeIndex(std::vector<IndexEntry> entries);
// Decodes an index of version 2; every length and offset is checked
// against the data, so a hostile blob fails instead of reading past it.
Result<std::vector<IndexEntry>> decodeIndex(std::string_view data);

// Merged entries by content ID.
using IndexMap = std::map<ContentID, IndexEntry>;
void mergeInto(IndexMap& into, const std::vector<IndexEntry>& entries);

// The current index blobs of a repository (Blobs IDs) and its write epoch.
struct IndexSet {
  std::int64_t writeEpoch = 0;
  std::vector<std::string> blobIDs;
};
Result<IndexSet> currentIndexSet(const Context& ctx, Blobs& blobs);

}  // namespace kelvo::snapshot::quarnel
