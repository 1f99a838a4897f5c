// Content IDs and the index entry of one stored content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/snapshot/quarnel/crypto.h"

namespace kelvo::snapshot::quarnel {

// A content's name: an optional prefix letter ('g'..'z', 0 for none) and
// up to 32 hash bytes.
struct ContentID {
  char prefix = 0;
  Bytes hash;

  // The prefix letter, then the hash in hex.
  std::string text() const;
  bool operator==(const ContentID&) const = default;
  // The order of index keys (the prefix byte, 0 for none, then the hash,
  // as unsigned bytes), without making the keys: maps of IDs compare them
  // on every lookup, under the lock of a save's writers.
  bool operator<(const ContentID& o) const {
    if (prefix != o.prefix) return static_cast<unsigned char>(prefix) < static_cast<unsigned char>(o.prefix);
    return hash < o.hash;
  }
};

// Reads a content ID's text form.
Result<ContentID> parseContentID(std::string_view text);
// A writer's prefix: empty or one letter from 'g' to 'z'.
Status checkPrefix(std::string_view prefix);

inline constexpr std::uint32_t kHeaderNone = 0;
inline constexpr std::uint32_t kHeaderZstd = 0x1100;
inline constexpr std::uint32_t kHeaderZstdFastest = 0x1101;
inline constexpr std::uint32_t kHeaderZstdBetter = 0x1102;
inline constexpr std::uint32_t kHeaderZstdBest = 0x1103;

struct IndexEntry {
  ContentID id;
  std::string packBlobID;
  std::uint32_t packOffset = 0;
  std::uint32_t packedLength = 0;
  std::uint32_t originalLength = 0;
  std::uint32_t compressionHeaderID = 0;
  std::int64_t timestamp = 0;  // seconds since 1970
  bool deleted = false;
  std::uint8_t formatVersion = 3;
  std::uint8_t encryptionKeyID = 0;
  bool operator==(const IndexEntry&) const = default;
};

// Whether a should replace b when both name one content: the later
// timestamp, then a live entry over a deleted one, then the greater pack ID.
bool supersedes(const IndexEntry& a, const IndexEntry& b);

}  // namespace kelvo::snapshot::quarnel
