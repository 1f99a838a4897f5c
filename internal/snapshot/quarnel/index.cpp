/*
 * Converts index entries to and from the version 2 binary index, and picks from a blob listing the
 * index blobs to merge. An encoded index is a header, fixed-size records sorted by key, a pack
 * table, a format table and then the pack ID bytes; records point into both tables by number, so
 * encoder and decoder must agree on every size and position. Blob names are parsed into kinds and
 * epochs, from which the current set is chosen. Once those blobs are decoded, merging keeps one
 * winning entry per content.
 */
#include "internal/snapshot/quarnel/index.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <set>

namespace kelvo::snapshot::quarnel {

namespace {

// Version 1 byte, key size 1, entry size 2, entry count 4, pack count 4, format count 1, base time
// 4: 17 bytes.
constexpr std::size_t kHeader = 17;
constexpr std::size_t kMaxPacks = 16777216;
constexpr std::size_t kMaxFormats = 255;
// Lengths must stay below 2^28, since a record holds 24 low bits and 4 high bits of each.
constexpr std::uint32_t kMaxLength = 268435456;
// Offsets stop at 2^30 - 1, which leaves the top bit of the 32-bit field free for the deleted
// flag.
constexpr std::uint32_t kMaxOffset = 1073741823;

void putBE(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Does no bounds check: the caller must know that d holds bytes at..at+bytes-1. The unsigned cast
// keeps bytes above 0x7f from sign-extending into v.
std::uint64_t getBE(std::string_view d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

struct FormatKey {
  std::uint32_t header;
  std::uint8_t version, keyID;
  bool operator==(const FormatKey&) const = default;
};

}  // namespace

// The sorted pointers refer into the by-value parameter, which outlives the encoding call.
Result<Bytes> encodeIndex(std::vector<IndexEntry> entries) {
  std::vector<const IndexEntry*> sorted;
  sorted.reserve(entries.size());
  for (const IndexEntry& e : entries) sorted.push_back(&e);
  sortByID(sorted);
  return encodeSortedIndex(sorted);
}

Result<Bytes> encodeSortedIndex(std::span<const IndexEntry* const> entries) {
  // With no entries there is no hash to measure; 16 gives a key size of 17, which decodeIndex
  // accepts.
  std::size_t hashLen = entries.empty() ? 16 : entries.front()->id.hash.size();
  std::vector<std::string> packs;
  std::map<std::string, std::size_t, std::less<>> packIndex;
  // Each entry's pack number, found once: entries are many, packs few.
  std::vector<std::uint32_t> packOf;
  packOf.reserve(entries.size());
  std::vector<FormatKey> formats;
  bool longLength = false;
  for (const IndexEntry* ep : entries) {
    const IndexEntry& e = *ep;
    // The header stores one key size for all records, so a differing hash length would shift every
    // record after it.
    if (e.id.hash.size() != hashLen) return fail(newError("index entries have hashes of different lengths"));
    if (e.packedLength >= kMaxLength || e.originalLength >= kMaxLength) {
      return fail(errorf("maximum content length is too high: (packed {}, original {}, max {})", e.packedLength,
                         e.originalLength, kMaxLength));
    }
    if (e.packOffset > kMaxOffset) return fail(errorf("pack offset {} is too high", e.packOffset));
    // Packs are numbered by first appearance, and packs keeps that order, so a number found here
    // is also the position in the pack table.
    auto [at, added] = packIndex.try_emplace(e.packBlobID, packs.size());
    if (added) packs.push_back(e.packBlobID);
    packOf.push_back(static_cast<std::uint32_t>(at->second));
    FormatKey f{e.compressionHeaderID, e.formatVersion, e.encryptionKeyID};
    if (std::find(formats.begin(), formats.end(), f) == formats.end()) formats.push_back(f);
    if (e.packedLength > 0xffffff || e.originalLength > 0xffffff) longLength = true;
  }
  if (packs.size() > kMaxPacks) {
    return fail(errorf("unsupported - too many unique pack IDs {} (max {})", packs.size(), kMaxPacks));
  }
  if (formats.size() > kMaxFormats) {
    return fail(errorf("unsupported - too many unique formats {} (max {})", formats.size(), kMaxFormats));
  }
  // A record grows only as far as its last needed byte: 16 hold time, offset, lengths and a
  // two-byte pack number, the 17th the format, the 18th the pack number's high byte, the 19th the
  // lengths' high bits. With 70000 packs it is 18 bytes, even with one format. The choice covers
  // the whole index, as records share one stride.
  std::size_t entrySize = longLength ? 19 : packs.size() > 65536 ? 18 : formats.size() > 1 ? 17 : 16;
  std::size_t keySize = 1 + hashLen;
  Bytes out;
  out.reserve(kHeader + entries.size() * (keySize + entrySize) + 5 * packs.size() + 6 * formats.size() +
              packs.size() * 64);
  out += '\x02';
  out += static_cast<char>(keySize);
  putBE(out, entrySize, 2);
  putBE(out, entries.size(), 4);
  putBE(out, packs.size(), 4);
  out += static_cast<char>(formats.size());
  // The base time is zero, so each record's time field counts from 1970; the decoder adds whatever
  // base it finds.
  putBE(out, 0, 4);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry& e = *entries[i];
    out += e.id.prefix;
    out += e.id.hash;
    std::size_t p = packOf[i];
    std::size_t f = static_cast<std::size_t>(
        std::find(formats.begin(), formats.end(),
                  FormatKey{e.compressionHeaderID, e.formatVersion, e.encryptionKeyID}) - formats.begin());
    // The full 19-byte form, then cut to the entry size.
    std::size_t start = out.size();
    putBE(out, static_cast<std::uint64_t>(e.timestamp), 4);
    putBE(out, e.packOffset | (e.deleted ? 0x80000000u : 0u), 4);
    putBE(out, e.originalLength & 0xffffff, 3);
    putBE(out, e.packedLength & 0xffffff, 3);
    putBE(out, p & 0xffff, 2);
    out += static_cast<char>(f);
    out += static_cast<char>((p >> 16) & 0xff);
    // Holds bits 24 to 27 of both lengths, the original's in the upper half: an original length of
    // 0x1234567 leaves 0x234567 in its three bytes and 1 here.
    out += static_cast<char>(((e.originalLength >> 24) & 0xf) << 4 | ((e.packedLength >> 24) & 0xf));
    // The cut loses nothing: entrySize was chosen so that the bytes beyond it are zero for every
    // entry.
    out.resize(start + entrySize);
  }
  // Pack ID offsets count from the start of the blob, so this sum must match what is written
  // before the ID bytes. Two entries with 17-byte keys and 16-byte values, one pack and one format
  // give 17 + 66 + 5 + 6 = 94, where the first pack ID begins.
  std::size_t extra = kHeader + entries.size() * (keySize + entrySize) + 5 * packs.size() + 6 * formats.size();
  std::size_t at = extra;
  for (const std::string& id : packs) {
    // The pack table stores an ID's length in one byte.
    if (id.size() > 255) return fail(errorf("pack blob ID too long: {}", id));
    out += static_cast<char>(id.size());
    putBE(out, at, 4);
    at += id.size();
  }
  for (const FormatKey& f : formats) {
    putBE(out, f.header, 4);
    out += static_cast<char>(f.version);
    out += static_cast<char>(f.keyID);
  }
  for (const std::string& id : packs) out += id;
  return out;
}

Result<std::vector<IndexEntry>> decodeIndex(std::string_view d) {
  if (d.size() < kHeader) return fail(newError("invalid header"));
  std::uint8_t version = static_cast<std::uint8_t>(d[0]);
  if (version != 2) return fail(errorf("index version {} is not supported", version));
  std::size_t keySize = static_cast<unsigned char>(d[1]);
  std::size_t entrySize = getBE(d, 2, 2);
  std::uint64_t n = getBE(d, 4, 4), packs = getBE(d, 8, 4), formats = static_cast<unsigned char>(d[12]);
  std::int64_t base = static_cast<std::int64_t>(getBE(d, 13, 4));
  // One prefix byte plus 1 to 32 hash bytes.
  if (keySize < 2 || keySize > 33) return fail(errorf("invalid key size {}", keySize));
  if (entrySize < 16 || entrySize > 19) return fail(errorf("invalid entry size {}", entrySize));
  std::uint64_t stride = keySize + entrySize;
  // The 32-bit counts are multiplied in 64 bits, so the sum cannot wrap. Checking it before the
  // reserves below bounds them by the size of the data, and lets the table and record reads go
  // without further checks.
  std::uint64_t tables = kHeader + n * stride + 5 * packs + 6 * formats;
  if (tables > d.size()) return fail(newError("invalid header"));
  std::vector<std::string> packIDs;
  packIDs.reserve(packs);
  for (std::uint64_t i = 0; i < packs; ++i) {
    std::size_t at = kHeader + n * stride + 5 * i;
    std::size_t len = static_cast<unsigned char>(d[at]);
    std::uint64_t off = getBE(d, at + 1, 4);
    // An ID must lie wholly after the tables and inside the data; its position is otherwise free,
    // so IDs need not be in table order.
    if (off < tables || off + len > d.size()) return fail(errorf("invalid pack ID record {}", i));
    packIDs.emplace_back(d.substr(off, len));
  }
  std::vector<FormatKey> fmts;
  for (std::uint64_t i = 0; i < formats; ++i) {
    std::size_t at = kHeader + n * stride + 5 * packs + 6 * i;
    fmts.push_back({static_cast<std::uint32_t>(getBE(d, at, 4)), static_cast<std::uint8_t>(d[at + 4]),
                    static_cast<std::uint8_t>(d[at + 5])});
  }
  std::vector<IndexEntry> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::size_t at = kHeader + i * stride;
    IndexEntry e;
    e.id.prefix = d[at];
    if (e.id.prefix != 0 && (e.id.prefix < 'g' || e.id.prefix > 'z')) return fail(newError("invalid content prefix"));
    e.id.hash = Bytes(d.substr(at + 1, keySize - 1));
    // Bytes a short record omits read as zero, which is what they stand for: format 0, pack high
    // byte 0, length high bits 0. One set of field positions thus serves all four entry sizes.
    char v[19] = {};
    std::copy_n(d.data() + at + keySize, entrySize, v);
    std::string_view vv(v, 19);
    e.timestamp = base + static_cast<std::int64_t>(getBE(vv, 0, 4));
    std::uint32_t off = static_cast<std::uint32_t>(getBE(vv, 4, 4));
    e.deleted = (off & 0x80000000u) != 0;
    e.packOffset = off & 0x7fffffffu;
    std::uint8_t high = static_cast<std::uint8_t>(v[18]);
    e.originalLength = static_cast<std::uint32_t>(getBE(vv, 8, 3)) | static_cast<std::uint32_t>(high >> 4) << 24;
    e.packedLength = static_cast<std::uint32_t>(getBE(vv, 11, 3)) | static_cast<std::uint32_t>(high & 0xf) << 24;
    // The pack number is split around the format byte: low 16 bits at 14 and 15, high 8 bits at
    // 17.
    std::size_t p = getBE(vv, 14, 2) | static_cast<std::size_t>(static_cast<unsigned char>(v[17])) << 16;
    std::size_t f = static_cast<unsigned char>(v[16]);
    if (p >= packIDs.size()) return fail(errorf("invalid pack index {}", p));
    if (f >= fmts.size()) return fail(errorf("invalid format index {}", f));
    e.packBlobID = packIDs[p];
    e.compressionHeaderID = fmts[f].header;
    e.formatVersion = fmts[f].version;
    e.encryptionKeyID = fmts[f].keyID;
    out.push_back(std::move(e));
  }
  return out;
}

void mergeInto(IndexMap& into, const std::vector<IndexEntry>& entries) {
  for (const IndexEntry& e : entries) {
    // emplace leaves an existing entry alone, so an entry already held is replaced only by one
    // that beats it.
    auto [it, fresh] = into.emplace(e.id, e);
    if (!fresh && supersedes(e, it->second)) it->second = e;
  }
}

namespace {

// The decimal number at the front of s, and the rest after it.
std::optional<std::int64_t> leadingNumber(std::string_view s, std::string_view* rest = nullptr) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits fails here as well, rather than being cut off.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  if (rest != nullptr) *rest = s.substr(static_cast<std::size_t>(end - s.data()));
  return v;
}

}  // namespace

std::optional<IndexBlobName> parseIndexBlobName(std::string_view id) {
  if (id.size() < 3 || id[0] != 'x') return std::nullopt;
  std::string_view rest;
  auto num = leadingNumber(id.substr(2), &rest);
  // from_chars accepts a minus sign, so negative epochs have to be turned away here.
  if (!num || *num < 0) return std::nullopt;
  IndexBlobName n;
  n.first = n.last = *num;
  switch (id[1]) {
    case 'e':
    case 'w':
      if (!rest.empty()) return std::nullopt;
      n.kind = id[1] == 'e' ? IndexBlobName::Kind::EpochMarker : IndexBlobName::Kind::Watermark;
      return n;
    case 'n':
    case 's':
      // Only the underscore is required; whatever follows it is not examined.
      if (rest.empty() || rest[0] != '_') return std::nullopt;
      n.kind = id[1] == 'n' ? IndexBlobName::Kind::Uncompacted : IndexBlobName::Kind::Compacted;
      return n;
    case 'r': {
      if (rest.empty() || rest[0] != '_') return std::nullopt;
      std::string_view tail;
      auto last = leadingNumber(rest.substr(1), &tail);
      // Refusing a range that ends before it starts also guarantees that the chain walk in
      // indexSetOf moves forward with each step. "xr0_5_abc" gives first 0 and last 5.
      if (!last || *last < *num || tail.empty() || tail[0] != '_') return std::nullopt;
      n.kind = IndexBlobName::Kind::Range;
      n.last = *last;
      return n;
    }
    default:
      return std::nullopt;
  }
}

IndexSet indexSetOf(const std::vector<BlobInfo>& listing, bool strict) {
  using Kind = IndexBlobName::Kind;
  IndexSet set;
  std::map<std::int64_t, std::vector<std::string>> xn, xs;
  std::map<std::int64_t, std::pair<std::int64_t, std::vector<std::string>>> xr;  // first -> (last, blobs)
  for (const BlobInfo& b : listing) {
    auto n = parseIndexBlobName(b.id);
    if (!n) continue;
    if (n->kind == Kind::EpochMarker) {
      set.writeEpoch = std::max(set.writeEpoch, n->first);
    } else if (n->kind == Kind::Uncompacted || n->kind == Kind::Compacted) {
      (n->kind == Kind::Uncompacted ? xn : xs)[n->first].push_back(b.id);
    } else if (n->kind == Kind::Range) {
      // Among ranges with the same first epoch the longest wins: a greater last epoch discards the
      // blobs gathered so far, an equal one adds its blob, a smaller one is ignored. The result
      // does not depend on which range is listed first.
      auto& slot = xr[n->first];
      if (slot.second.empty() || n->last > slot.first) slot = {n->last, {}};
      if (n->last == slot.first) slot.second.push_back(b.id);
    }
  }
  // The longest gap-free chain of range checkpoints from epoch 0; the names
  // come from the bucket, so one may reach the last epoch a number holds.
  std::int64_t next = 0;
  // Each range must start just after the previous one ends. With 0 to 5, 6 to 9 and 12 to 20, the
  // walk takes the first two and stops with next at 10.
  for (auto it = xr.find(0); it != xr.end(); it = xr.find(next)) {
    set.blobIDs.insert(set.blobIDs.end(), it->second.second.begin(), it->second.second.end());
    // Adding one would overflow, and no later epoch can exist.
    if (it->second.first == std::numeric_limits<std::int64_t>::max()) return set;
    next = it->second.first + 1;
  }
  // Leniently, every later epoch that has blobs, not only those next to the
  // write epoch: an old epoch that maintenance has not compacted still holds
  // live entries.
  std::set<std::int64_t> epochs;
  for (const auto& [e, ids] : xn) epochs.insert(e);
  for (const auto& [e, ids] : xs) epochs.insert(e);
  for (auto it = epochs.lower_bound(next); it != epochs.end(); ++it) {
    // Subtracting from *it, which is at least zero, avoids the overflow that writeEpoch + 1 could
    // cause at the largest epoch.
    if (strict && *it - 1 > set.writeEpoch) break;
    auto compacted = xs.find(*it);
    // At write epoch 7, epochs up to 5 use their compacted set if they have one, while 6 and later
    // use uncompacted blobs. Epoch 5 without a compacted set falls back to its uncompacted blobs
    // when lenient and adds nothing when strict.
    if (*it <= set.writeEpoch - 2 && compacted != xs.end()) {
      set.blobIDs.insert(set.blobIDs.end(), compacted->second.begin(), compacted->second.end());
    } else if (!strict || *it >= set.writeEpoch - 1) {
      // For an epoch that has only compacted blobs, the lookup creates an empty list and nothing
      // is added; the loop walks epochs, not xn, so the insertion does not disturb it.
      const auto& chosen = xn[*it];
      set.blobIDs.insert(set.blobIDs.end(), chosen.begin(), chosen.end());
    }
  }
  return set;
}

Result<IndexSet> currentIndexSet(const Context& ctx, Blobs& blobs) {
  // Epoch markers share the "x" prefix, so one listing supplies both the write epoch and the blobs
  // chosen by it.
  auto list = blobs.list(ctx, "x");
  if (!list) return fail(list.error().wrap("error getting indexes"));
  return indexSetOf(*list, false);
}

}  // namespace kelvo::snapshot::quarnel
