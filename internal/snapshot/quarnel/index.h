// Index blobs: the version 2 binary index, the names of index and epoch
// marker blobs, and the current set a reader merges.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/quarnel/ids.h"

namespace kelvo::snapshot::quarnel {

// Sorts pointers to entries by content ID. The IDs' first bytes, as one
// number, order them wherever they differ, which for hashes is almost
// always: most comparisons are of those numbers, not of the hashes.
template <typename EntryPtr>
void sortByID(std::vector<EntryPtr>& entries) {
  std::vector<std::pair<std::uint64_t, EntryPtr>> keyed;
  keyed.reserve(entries.size());
  for (EntryPtr e : entries) {
    std::uint64_t k = static_cast<unsigned char>(e->id.prefix);
    for (std::size_t i = 0; i < 7; ++i) {
      k = k << 8 | (i < e->id.hash.size() ? static_cast<unsigned char>(e->id.hash[i]) : 0u);
    }
    keyed.emplace_back(k, e);
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) entries[i] = keyed[i].second;
}

// Encodes entries (any order; they are sorted by key) as an index of
// version 2. All IDs must have hashes of one length.
Result<Bytes> encodeIndex(std::vector<IndexEntry> entries);
// The same for entries already sorted by ID.
Result<Bytes> encodeSortedIndex(std::span<const IndexEntry* const> entries);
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

// What the name of an index or epoch marker blob says: "xe" N and "xw" N
// carry a number, "xn" N "_" and "xs" N "_" an epoch, "xr" F "_" L "_" a
// range of epochs. Other names are not index blobs.
struct IndexBlobName {
  enum class Kind { EpochMarker, Watermark, Uncompacted, Compacted, Range };
  Kind kind = Kind::Uncompacted;
  std::int64_t first = 0, last = 0;
};
std::optional<IndexBlobName> parseIndexBlobName(std::string_view id);

// The index blobs a reader merges, from a listing of the "x" blobs: the
// chain of range checkpoints from epoch 0, then for each later epoch its
// compacted set when it lies two or more below the write epoch, else its
// uncompacted blobs. strict reads uncompacted blobs only of the epochs next
// to the write epoch, as every reader of the format does; otherwise of every
// epoch (what this client reads).
IndexSet indexSetOf(const std::vector<BlobInfo>& listing, bool strict);

}  // namespace kelvo::snapshot::quarnel
