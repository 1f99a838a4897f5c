/*
 * Turns content IDs into text and back, checks prefixes, and ranks two index entries that name one
 * content.
 */
#include "internal/snapshot/quarnel/ids.h"

#include "internal/codec/hex.h"

namespace kelvo::snapshot::quarnel {

std::string ContentID::text() const {
  std::string out;
  if (prefix != 0) out += prefix;
  return out + codec::hex(hash);
}

Result<ContentID> parseContentID(std::string_view text) {
  if (text.empty()) return fail(errorf("id too short: \"{}\"", text));
  ContentID id;
  // Hex digits come in pairs, so an odd length means a leading prefix letter: "kab12" gives prefix
  // 'k' and hash bytes ab 12.
  if (text.size() % 2 == 1) {
    if (text[0] < 'g' || text[0] > 'z') return fail(newError("invalid content prefix"));
    id.prefix = text[0];
    text.remove_prefix(1);
  }
  if (text.empty()) return fail(errorf("id too short: \"{}\"", text));
  if (text.size() > 64) return fail(newError("hash too long"));
  auto h = codec::unhex(text);
  if (!h) return fail(newError("invalid content hash"));
  id.hash = *h;
  return id;
}

Status checkPrefix(std::string_view prefix) {
  if (prefix.empty() || (prefix.size() == 1 && prefix[0] >= 'g' && prefix[0] <= 'z')) return {};
  return fail(newError("invalid prefix, must be empty or a single letter between 'g' and 'z'"));
}

bool supersedes(const IndexEntry& a, const IndexEntry& b) {
  // A tie falls through to the next field; entries equal in all three supersede neither way, so a
  // merge keeps the one it has.
  if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
  if (a.deleted != b.deleted) return !a.deleted;
  return a.packBlobID > b.packBlobID;
}

}  // namespace kelvo::snapshot::quarnel
