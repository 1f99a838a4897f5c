/*
 * Cuts byte streams into content-defined chunks, stores them as objects and reads them back, and
 * encodes the JSON records kept in them: directory listings, manifest batches and snapshot
 * manifests. ObjectWriter asks Splitter for cuts, stores each chunk through Contents and joins
 * several chunks under a list that is itself an object; readObject follows the same structure
 * down. Splitter::boundaries and Cuts together find the same cuts as Splitter::next by scanning
 * first and choosing after. Manifests merges the batches it loads, holds puts and removals in
 * memory and writes them as one batch on flush, so saveSnapshot alone stores nothing.
 */
#include "internal/snapshot/quarnel/objects.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::snapshot::quarnel {

namespace {

// The Buzhash byte table: SplitMix64 from a fixed seed, high 32 bits. Never
// change it: every saved repository's chunk boundaries depend on it.
constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> t{};
  std::uint64_t x = 0x6b656c766f717561ULL;
  // Each entry advances x by a fixed step and mixes a copy of it, so an entry depends on its
  // position as well as the seed: reordering the loop changes the table as much as a new seed
  // would.
  for (auto& v : t) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kTable = makeTable();

// The zero case is apart because shifting a 32-bit value by 32 is undefined. Counts are taken
// modulo 32, so rotl(v, 64) is v itself, and that is why a byte leaving a 64-byte window can be
// cancelled by its plain table value.
constexpr std::uint32_t rotl(std::uint32_t v, unsigned s) { return s % 32 == 0 ? v : (v << (s % 32)) | (v >> (32 - s % 32)); }

// The hash of a window of 64 zero bytes.
constexpr std::uint32_t zeroWindowHash() {
  // The result is 0, and so is the hash of any window of 64 equal bytes: the same table value
  // enters at rotations 0 to 63, and rotations k and k + 32 are equal and cancel under XOR. Every
  // position deep enough in a run of one byte is therefore a boundary candidate, and the minimum
  // chunk size decides where the cuts fall.
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < Splitter::kWindow; ++i) h = rotl(h, 1) ^ kTable[0];
  return h;
}

// Rolls four stretches span bytes apart, the first from q to end, the
// hashes in and out through h, and stops at the first byte after which a
// hash has its low bits zero (returned; end when none has). The loop holds
// no call, so the hashes, the pointer and the distances all stay in
// registers: with a call in it the compiler kept them in memory, and a roll
// took half as many instructions again. q[-kWindow] is the byte leaving a
// window; the caller's q is at least kWindow into its data.
[[gnu::noinline]] const unsigned char* rollFour(const unsigned char* q, const unsigned char* end, std::size_t span,
                                                std::uint32_t (&h)[4]) {
  // Signed, because negating the unsigned kWindow would wrap to a huge index instead of stepping
  // 64 bytes back.
  constexpr auto kBack = static_cast<std::ptrdiff_t>(Splitter::kWindow);
  constexpr std::uint32_t kMask = Splitter::kMask;
  const std::ptrdiff_t s1 = static_cast<std::ptrdiff_t>(span), s2 = 2 * s1, s3 = 3 * s1;
  std::uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
  for (; q != end; ++q) {
    h0 = rotl(h0, 1) ^ kTable[q[-kBack]] ^ kTable[q[0]];
    h1 = rotl(h1, 1) ^ kTable[q[s1 - kBack]] ^ kTable[q[s1]];
    h2 = rotl(h2, 1) ^ kTable[q[s2 - kBack]] ^ kTable[q[s2]];
    h3 = rotl(h3, 1) ^ kTable[q[s3 - kBack]] ^ kTable[q[s3]];
    // The break comes before ++q, so q still points at the last byte of the window that matched,
    // and the boundary lies at q + 1. One test covers four lanes; the caller finds out which of
    // them matched from the hashes.
    if ((h0 & kMask) == 0 || (h1 & kMask) == 0 || (h2 & kMask) == 0 || (h3 & kMask) == 0) [[unlikely]] break;
  }
  // Written back on both ways out: after a match the caller tests them and resumes from them, and
  // at the end the fourth one carries on into the tail.
  h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3;
  return q;
}

}  // namespace

// A zeroed ring and the hash of a zero window belong together: next() removes the ring's bytes
// from the hash as real bytes come in, so after 64 rolled bytes nothing of the start state is
// left.
void Splitter::reset() {
  h_ = zeroWindowHash();
  count_ = 0;
  std::fill(std::begin(window_), std::end(window_), 0);
}

// Returns how many bytes of data complete the current chunk, or 0 when the chunk goes on past
// data. After a cut the caller passes the rest of data again; after 0 it passes the bytes that
// follow. The hash, the count and the ring carry over between calls, so the cuts do not depend on
// how the stream is split into calls.
std::size_t Splitter::next(std::string_view data) {
  // A count of zero marks a fresh chunk, as every cut leaves it. Starting anew makes a chunk's end
  // depend on its own bytes alone, not on those before the cut.
  if (count_ == 0) reset();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  // The hash depends on the last 64 bytes only, so bytes that leave the
  // window before the first test need not be rolled.
  constexpr std::size_t kFirstRolled = kMin - kWindow;
  if (count_ < kFirstRolled) {
    std::size_t skip = std::min(kFirstRolled - count_, n);
    i += skip;
    count_ += skip;
  }
  std::uint32_t h = h_;
  // The first 64 bytes rolled in this call push out bytes of earlier calls
  // (or the zeros of a fresh window), kept in the ring.
  const std::size_t ringEnd = std::min(n, i + kWindow);
  for (; i < ringEnd; ++i) {
    // The byte at count c sits in slot c % 64, so the slot about to be filled holds the byte from
    // 64 counts earlier, which is the one leaving the window.
    std::size_t slot = count_ % kWindow;
    unsigned char out = window_[slot];
    window_[slot] = p[i];
    h = rotl(h, 1) ^ rotl(kTable[out], kWindow) ^ kTable[p[i]];
    ++count_;
    // The minimum is tested here because this loop starts 64 bytes short of it. The hash first
    // counts when the window holds only bytes of this chunk.
    if ((count_ >= kMin && (h & kMask) == 0) || count_ >= kMax) {
      count_ = 0;
      return i + 1;
    }
  }
  if (i == n) {
    h_ = h;
    return 0;
  }
  // From here the byte leaving the window lies 64 bytes back in data and
  // every byte is past the minimum: the loop runs to the maximum or the end
  // of data with the boundary test as its only branch.
  const std::size_t from = i;
  // Stopping at the maximum through the loop bound saves a test per byte. With 100 bytes left
  // until kMax and 300 left in data, the loop ends after 100 and the cut is made below.
  const std::size_t limit = std::min(n, i + (kMax - count_));
  for (; i < limit; ++i) {
    h = rotl(h, 1) ^ rotl(kTable[p[i - kWindow]], kWindow) ^ kTable[p[i]];
    if ((h & kMask) == 0) {
      count_ = 0;
      return i + 1;
    }
  }
  // The fast loop leaves count_ alone, so the bytes it rolled are added here, before both the
  // maximum test and the ring slots that rely on the count.
  count_ += i - from;
  if (count_ >= kMax) {
    count_ = 0;
    return i;
  }
  // The next call's ring: the last 64 bytes, each in the slot of its count.
  for (std::size_t k = n - kWindow; k < n; ++k) window_[(count_ - (n - k)) % kWindow] = p[k];
  h_ = h;
  return 0;
}

// Appends, in ascending order, each position in data after from where the 64 bytes before it hash
// to a boundary, with no regard to chunk sizes; Cuts applies those. Positions below 64 have no
// full window in data and are not reported, so a caller scanning a stream in pieces has to put the
// 64 preceding bytes before from. Positions are 32-bit offsets into data.
void Splitter::boundaries(std::string_view data, std::size_t from, std::vector<std::uint32_t>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t first = std::max(from, kWindow);
  if (first > n) return;
  // A byte rotated kWindow times is back where it began, so rolling the
  // window's bytes into zero gives its hash.
  auto windowHash = [p](std::size_t end) {
    std::uint32_t h = 0;
    for (std::size_t i = end - kWindow; i < end; ++i) h = rotl(h, 1) ^ kTable[p[i]];
    return h;
  };
  std::uint32_t h = windowHash(first);
  // Only when first was moved up to 64 is the position itself new. When first equals from it is
  // outside the range asked for, which keeps adjoining ranges from reporting it twice.
  if (first > from && (h & kMask) == 0) out.push_back(static_cast<std::uint32_t>(first));
  // Each roll waits on the one before it, so one stretch rolled alone
  // leaves the processor mostly idle: four stretches of the range roll side
  // by side, each from the hash of the window before it, and their
  // boundaries (rare: one in 2^22 bytes) join in order after.
  constexpr std::size_t kLanes = 4;
  // With from 0 and 1066 bytes, first is 64 and span is 1002 / 4 = 250: the lanes start at 64,
  // 314, 564 and 814, and the 2 bytes from 1064 on are left to the loop at the end.
  const std::size_t span = (n - first) / kLanes;
  std::size_t i = first;
  // Each extra lane costs a 64-byte window hash to start, so a range too short to repay that is
  // rolled by the last loop alone.
  if (span >= kWindow) {
    const std::size_t s1 = span, s2 = 2 * span, s3 = 3 * span;
    std::uint32_t hs[kLanes] = {h, windowHash(first + s1), windowHash(first + s2), windowHash(first + s3)};
    std::vector<std::uint32_t> found[kLanes];
    const unsigned char* const end = p + first + span;
    // Each pass runs to the next match in any lane. The ++q then steps over the matching byte,
    // which is already in the hashes; rolling it again would corrupt all four.
    for (const unsigned char* q = p + first; q != end; ++q) {
      q = rollFour(q, end, span, hs);
      if (q == end) break;
      const auto at = static_cast<std::uint32_t>(q - p + 1);
      // More than one lane can match at the same step, so all four are tested. The position is
      // that of the first lane, and the others add their distance from it.
      if ((hs[0] & kMask) == 0) found[0].push_back(at);
      if ((hs[1] & kMask) == 0) found[1].push_back(at + static_cast<std::uint32_t>(s1));
      if ((hs[2] & kMask) == 0) found[2].push_back(at + static_cast<std::uint32_t>(s2));
      if ((hs[3] & kMask) == 0) found[3].push_back(at + static_cast<std::uint32_t>(s3));
    }
    // Each lane reports the end of its own stretch but not its start, which belongs to the lane
    // before. Joined lane by lane, the positions are ascending and free of duplicates.
    for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
    h = hs[3];
    i = first + kLanes * span;
  }
  for (; i < n; ++i) {
    h = rotl(h, 1) ^ kTable[p[i - kWindow]] ^ kTable[p[i]];
    if ((h & kMask) == 0) out.push_back(static_cast<std::uint32_t>(i + 1));
  }
}

// Chooses the real cuts among the boundary positions as Splitter::next would. ends must ascend,
// and all boundaries up to upto must have been passed in, or a cut at the maximum could skip one.
// With, say, a minimum of 2, a maximum of 8, start_ 0 and ends 1, 5 and 20: 1 is too near, 5 is
// cut, 20 lies past 13 so 13 is cut first, and then 20 is cut.
void Cuts::advance(std::span<const std::uint64_t> ends, std::uint64_t upto, std::vector<std::uint64_t>& out) {
  for (std::uint64_t e : ends) {
    while (e > start_ + Splitter::kMax) out.push_back(start_ += Splitter::kMax);
    // A boundary closer than the minimum is dropped for good, and start_ stays put, so the
    // distance to the next one is still measured from the last real cut.
    if (e >= start_ + Splitter::kMin) out.push_back(start_ = e);
  }
  while (upto >= start_ + Splitter::kMax) out.push_back(start_ += Splitter::kMax);
}

std::string ObjectID::text() const {
  std::string out(static_cast<std::size_t>(indirection), 'I');
  if (compressed) out += 'Z';
  if (content) out += content->text();
  return out;
}

// The empty text is a valid ID, that of an object with no bytes. The prefix is read in the order
// text() writes it.
Result<ObjectID> parseObjectID(std::string_view text) {
  ObjectID id;
  if (text.empty()) return id;
  std::string_view rest = text;
  while (!rest.empty() && rest[0] == 'I') {
    ++id.indirection;
    rest.remove_prefix(1);
  }
  if (!rest.empty() && rest[0] == 'Z') {
    id.compressed = true;
    rest.remove_prefix(1);
  }
  if (id.compressed && id.indirection > 0) {
    return fail(newError("malformed object ID - compression and indirection are mutually exclusive"));
  }
  // A D before the content ID is accepted and dropped, so text() gives such an ID back without it.
  if (!rest.empty() && rest[0] == 'D') rest.remove_prefix(1);
  auto c = parseContentID(rest);
  if (!c) return fail(wrapWith(fmt::format("malformed content ID: \"{}\": {}", rest, c.error().what()), c.error()));
  id.content = *c;
  return id;
}

ObjectWriter::ObjectWriter(Contents& contents, char prefix, std::uint32_t compressor, std::uint32_t listCompressor)
    : contents_(contents), prefix_(prefix), compressor_(compressor), listCompressor_(listCompressor) {}

// Stores one chunk and notes where it lies in the object. The offset moves on only after a
// successful write, so the chunk list covers the object without gaps and in order.
Status ObjectWriter::emit(const Context& ctx, std::string_view chunk) {
  auto id = contents_.write(ctx, chunk, prefix_, compressor_);
  if (!id) return fail(id.error());
  chunks_.push_back({offset_, static_cast<std::int64_t>(chunk.size()), id->text()});
  offset_ += static_cast<std::int64_t>(chunk.size());
  return {};
}

Status ObjectWriter::write(const Context& ctx, std::string_view data) { return feed(ctx, data, false); }

// Runs data through the splitter and stores each chunk it completes. When last is set, what
// remains after the final cut ends the object and is stored as a chunk too, even below the minimum
// size.
Status ObjectWriter::feed(const Context& ctx, std::string_view data, bool last) {
  // Chunks are cut from data where it lies; only a chunk that spans writes
  // is gathered in the buffer, so each byte is copied at most once however
  // large a write is, and not at all when it is the object's last.
  while (!data.empty()) {
    std::size_t cut = splitter_.next(data);
    if (cut == 0) {
      if (!last) {
        buffer_ += data;
        return {};
      }
      cut = data.size();
    }
    Status st;
    if (buffer_.empty()) {
      st = emit(ctx, data.substr(0, cut));
    } else {
      // The buffer holds the start of this chunk from earlier writes. If 300 bytes were waiting
      // and the cut falls at 50, the chunk is 350 bytes, and the rest of data goes on without the
      // buffer.
      buffer_ += data.substr(0, cut);
      st = emit(ctx, buffer_);
      buffer_.clear();
    }
    if (!st) return st;
    data.remove_prefix(cut);
  }
  return {};
}

// Stores the rest of the object and returns its ID. The chunk list and offset are not reset, so a
// writer serves one object.
Result<std::string> ObjectWriter::finish(const Context& ctx, std::string_view last) {
  if (auto st = feed(ctx, last, true); !st) return fail(st.error());
  // Bytes still wait here only when last is empty: otherwise feed has already joined them to the
  // first chunk it stored.
  if (!buffer_.empty()) {
    if (auto st = emit(ctx, buffer_); !st) return fail(st.error());
    buffer_.clear();
  }
  return objectOfChunks(ctx, contents_, chunks_, prefix_, listCompressor_);
}

Result<std::string> objectOfChunks(const Context& ctx, Contents& contents, const std::vector<ChunkRef>& chunks,
                                   char prefix, std::uint32_t listCompressor) {
  // No chunks means an empty object, whose ID is the empty text, and a single chunk is the object
  // by itself. Only from two chunks on is a list needed.
  if (chunks.empty()) return std::string();
  if (chunks.size() == 1) return chunks[0].id;
  std::string list = R"({"stream":"quarnel:indirect","entries":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) list += ',';
    list += '{';
    bool first = true;
    auto sep = [&] {
      if (!first) list += ',';
      first = false;
    };
    // Zero values are left out: chunks of 100 and 50 bytes give an entry with l 100 and no s, then
    // one with s 100 and l 50.
    if (chunks[i].start != 0) sep(), list += "\"s\":" + std::to_string(chunks[i].start);
    if (chunks[i].length != 0) sep(), list += "\"l\":" + std::to_string(chunks[i].length);
    sep();
    list += "\"o\":";
    json::appendString(list, chunks[i].id);
    list += '}';
  }
  list += "]}";
  auto listID = writeObject(ctx, contents, list, prefix != 0 ? prefix : 'x', listCompressor, listCompressor);
  if (!listID) return listID;
  return "I" + *listID;
}

Result<std::string> writeObject(const Context& ctx, Contents& contents, std::string_view data, char prefix,
                                std::uint32_t compressor, std::uint32_t listCompressor) {
  ObjectWriter w(contents, prefix, compressor, listCompressor);
  return w.finish(ctx, data);
}

Result<Bytes> readObject(const Context& ctx, Contents& contents, std::string_view text) {
  auto id = parseObjectID(text);
  if (!id) return fail(id.error());
  if (!id->content) return Bytes();
  if (id->indirection == 0) {
    auto data = contents.read(ctx, *id->content);
    if (!data || !id->compressed) return data;
    // A Z object is refused rather than returned as it is stored, since the caller would take the
    // compressed bytes for its data.
    return fail(newError("object-level compression is not supported in this repository"));
  }
  auto listText = readObject(ctx, contents, text.substr(1));
  if (!listText) return listText;
  auto parts = indirectEntries(*listText);
  if (!parts) return fail(parts.error());
  Bytes out;
  for (const std::string& o : *parts) {
    auto part = readObject(ctx, contents, o);
    if (!part) return part;
    out += *part;
  }
  return out;
}

// Only the IDs are taken; s and l are not looked at, so the order of the entries alone decides how
// the object is put together.
Result<std::vector<std::string>> indirectEntries(std::string_view text) {
  auto list = json::parse(text);
  if (!list || !list->is_object() || !list->contains("entries") || !(*list)["entries"].is_array()) {
    return fail(newError("invalid indirect object"));
  }
  std::vector<std::string> out;
  for (const json::Value& e : (*list)["entries"]) {
    if (!e.is_object() || !e.contains("o") || !e["o"].is_string()) return fail(newError("invalid indirect object"));
    out.push_back(e["o"].get<std::string>());
  }
  return out;
}

namespace {

// Octal with a leading zero, as 0644 for the value 420. Mode 0 gives the empty text, which entryOf
// reads back as 0.
std::string modeText(std::uint32_t mode) { return mode == 0 ? "" : fmt::format("0{:o}", mode); }

std::string timeText(std::int64_t nanos) {
  gotext::Instant i{nanos / 1000000000, static_cast<std::int32_t>(nanos % 1000000000)};
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 it gives
  // 0 seconds and -1 nanoseconds, which become -1 second and 999999999 nanoseconds, the same
  // instant.
  if (i.nanos < 0) {
    i.nanos += 1000000000;
    i.seconds -= 1;
  }
  return gotext::formatRFC3339Nano(i);
}

// Times are kept as signed nanoseconds since the epoch, which hold the
// years 1677 to 2262; a blob with a time outside is corrupt.
Result<std::int64_t> timeOf(const json::Value& v) {
  if (!v.is_string()) return fail(newError("time is not a string"));
  const std::string& text = v.get_ref<const std::string&>();
  auto i = gotext::parseRFC3339Instant(text);
  if (!i) return fail(i.error());
  // Computed in 128 bits so that a far-off year cannot overflow before the range test sees it.
  __int128 nanos = static_cast<__int128>(i->seconds) * 1000000000 + i->nanos;
  if (nanos < std::numeric_limits<std::int64_t>::min() || nanos > std::numeric_limits<std::int64_t>::max()) {
    return fail(errorf("time {} out of range", gotext::quote(text)));
  }
  return static_cast<std::int64_t>(nanos);
}

// A string member as Go's decoder reads one: absent or null is "", any
// other type fails.
Result<std::string> stringAt(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(errorf("{} is not a string", key));
  return it->get<std::string>();
}

void appendSummary(std::string& out, const DirSummary& s) {
  out += "{\"size\":" + std::to_string(s.size) + ",\"files\":" + std::to_string(s.files) +
         ",\"symlinks\":" + std::to_string(s.symlinks) + ",\"dirs\":" + std::to_string(s.dirs) + ",\"maxTime\":";
  json::appendString(out, timeText(s.maxTime));
  if (!s.incomplete.empty()) {
    out += ",\"incomplete\":";
    json::appendString(out, s.incomplete);
  }
  out += ",\"numFailed\":" + std::to_string(s.numFailed);
  if (s.numIgnoredErrors != 0) out += ",\"numIgnoredErrors\":" + std::to_string(s.numIgnoredErrors);
  if (!s.errors.empty()) {
    out += ",\"errors\":[";
    for (std::size_t i = 0; i < s.errors.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"path\":";
      json::appendString(out, s.errors[i].first);
      out += ",\"error\":";
      json::appendString(out, s.errors[i].second);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

// Fields that are zero or empty are left out, and entryOf gives them the same defaults when
// absent. Only obj is written regardless, so an empty file still shows its empty object ID.
void appendEntry(std::string& out, const DirEntry& e) {
  out += '{';
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
  };
  if (!e.name.empty()) key("name"), json::appendString(out, e.name);
  if (e.type != 0) key("type"), json::appendString(out, std::string(1, e.type));
  if (e.mode != 0) key("mode"), json::appendString(out, modeText(e.mode));
  if (e.size != 0) key("size"), out += std::to_string(e.size);
  if (e.mtime != 0) key("mtime"), json::appendString(out, timeText(e.mtime));
  if (e.uid != 0) key("uid"), out += std::to_string(e.uid);
  if (e.gid != 0) key("gid"), out += std::to_string(e.gid);
  key("obj");
  json::appendString(out, e.obj);
  if (e.summ) key("summ"), appendSummary(out, *e.summ);
  out += '}';
}

// Counters that are missing or not integers keep their defaults, but a bad maxTime or a path or
// error of the wrong type fails the whole summary.
Result<DirSummary> summaryOf(const json::Value& v) {
  if (!v.is_object()) return fail(newError("summary is not an object"));
  DirSummary s;
  auto num = [&](const char* k, std::int64_t& out) {
    if (v.contains(k) && v[k].is_number_integer()) out = v[k].get<std::int64_t>();
  };
  num("size", s.size);
  num("files", s.files);
  num("symlinks", s.symlinks);
  num("dirs", s.dirs);
  num("numFailed", s.numFailed);
  num("numIgnoredErrors", s.numIgnoredErrors);
  if (v.contains("maxTime")) {
    auto t = timeOf(v["maxTime"]);
    if (!t) return fail(t.error());
    s.maxTime = *t;
  }
  if (v.contains("incomplete") && v["incomplete"].is_string()) s.incomplete = v["incomplete"].get<std::string>();
  if (v.contains("errors") && v["errors"].is_array()) {
    for (const json::Value& e : v["errors"]) {
      if (!e.is_object()) continue;
      auto path = stringAt(e, "path");
      if (!path) return fail(path.error());
      auto why = stringAt(e, "error");
      if (!why) return fail(why.error());
      s.errors.emplace_back(std::move(*path), std::move(*why));
    }
  }
  return s;
}

// Parses one entry without judging its name: a snapshot's root entry is named ".", which
// decodeDirectory refuses within a listing.
Result<DirEntry> entryOf(const json::Value& v) {
  if (!v.is_object()) return fail(newError("entry is not an object"));
  DirEntry e;
  auto name = stringAt(v, "name");
  if (!name) return fail(name.error());
  e.name = std::move(*name);
  auto typeText = stringAt(v, "type");
  if (!typeText) return fail(typeText.error());
  const std::string& type = *typeText;
  if (type.size() > 1) return fail(errorf("invalid entry type \"{}\"", type));
  e.type = type.empty() ? 0 : type[0];
  auto modeText = stringAt(v, "mode");
  if (!modeText) return fail(modeText.error());
  const std::string& mode = *modeText;
  if (!mode.empty()) {
    std::uint64_t m = 0;
    for (char c : mode) {
      if (c < '0' || c > '7') return fail(errorf("invalid mode \"{}\"", mode));
      m = m * 8 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so m never exceeds 32 bits before the next multiplication and a
      // long mode text cannot wrap around to a valid one.
      if (m > 0xffffffffULL) return fail(errorf("invalid mode \"{}\"", mode));
    }
    e.mode = static_cast<std::uint32_t>(m);
  }
  if (v.contains("size") && v["size"].is_number_integer()) e.size = v["size"].get<std::int64_t>();
  if (v.contains("uid") && v["uid"].is_number_integer()) e.uid = v["uid"].get<std::int64_t>();
  if (v.contains("gid") && v["gid"].is_number_integer()) e.gid = v["gid"].get<std::int64_t>();
  if (v.contains("mtime")) {
    auto t = timeOf(v["mtime"]);
    if (!t) return fail(t.error());
    e.mtime = *t;
  }
  auto obj = stringAt(v, "obj");
  if (!obj) return fail(obj.error());
  e.obj = std::move(*obj);
  if (v.contains("summ") && !v["summ"].is_null()) {
    auto s = summaryOf(v["summ"]);
    if (!s) return fail(s.error());
    e.summ = *s;
  }
  return e;
}

}  // namespace

// Directories come first, then everything else, each group by the bytes of the name. The fixed
// order gives equal listings equal text whatever order the entries arrived in.
std::string encodeDirectory(std::vector<DirEntry> entries, const DirSummary& summary) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    bool ad = a.type == 'd', bd = b.type == 'd';
    if (ad != bd) return ad;
    return a.name < b.name;
  });
  std::string out = R"({"stream":"quarnel:directory","entries":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    appendEntry(out, entries[i]);
  }
  out += "],\"summary\":";
  appendSummary(out, summary);
  out += '}';
  return out;
}

// Fails on the first bad entry, so a caller never gets a partial listing. A listing without an
// entries array decodes as empty, and one without a summary has a default one.
Result<std::pair<std::vector<DirEntry>, DirSummary>> decodeDirectory(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(newError("unable to parse directory object"));
  if (!v->contains("stream") || (*v)["stream"] != "quarnel:directory") {
    return fail(newError("invalid directory stream type"));
  }
  std::pair<std::vector<DirEntry>, DirSummary> out;
  std::set<std::string> seen;
  if (v->contains("entries") && (*v)["entries"].is_array()) {
    for (const json::Value& ev : (*v)["entries"]) {
      auto e = entryOf(ev);
      if (!e) return fail(e.error().wrap("unable to parse directory object"));
      const std::string& n = e->name;
      // A name must be a single path component, or joining it to the parent's path would lead out
      // of the directory or to another place.
      if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
          n.find('\0') != std::string::npos) {
        return fail(errorf("invalid entry name \"{}\" in directory listing", n));
      }
      if (!seen.insert(n).second) return fail(errorf("duplicate entry name \"{}\" in directory listing", n));
      out.first.push_back(std::move(*e));
    }
  }
  if (v->contains("summary") && !(*v)["summary"].is_null()) {
    auto s = summaryOf((*v)["summary"]);
    if (!s) return fail(s.error().wrap("unable to parse directory object"));
    out.second = *s;
  }
  return out;
}

Result<std::pair<std::vector<DirEntry>, DirSummary>> readDirectory(const Context& ctx, Contents& contents,
                                                                  std::string_view id) {
  auto text = readObject(ctx, contents, id);
  if (!text) return fail(text.error());
  return decodeDirectory(*text);
}

Result<Bytes> gzipBytes(std::string_view data) {
  z_stream z{};
  // The 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and
  // trailer in place of its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(newError("gzip: init failed"));
  }
  // Room for the worst case lets a single deflate call with Z_FINISH complete the stream; anything
  // but Z_STREAM_END then counts as failure.
  Bytes out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(newError("gzip: compression failed"));
  return out;
}

Result<Bytes> gunzipBytes(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return fail(newError("gzip: init failed"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  Bytes out;
  char buf[65536];
  int rc = Z_OK;
  // Ends at the stream's end or on the first error. Input that is empty or cut short runs dry and
  // yields Z_BUF_ERROR, which fails below instead of returning the part decoded so far.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(newError("gzip: invalid data"));
  return out;
}

namespace {

// Each flush that has something to write adds a batch, and load reads them all, so from this many
// on they are merged into one.
constexpr std::size_t kCompactThreshold = 16;

std::int64_t unixNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string labelsJSON(const std::map<std::string, std::string>& labels) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, k);
    out += ':';
    json::appendString(out, v);
  }
  return out + "}";
}

std::string entryJSON(const ManifestEntry& e) {
  // An entry that was read from a batch is written back from its own JSON, so members this code
  // does not know survive compaction.
  if (!e.raw.empty()) return e.raw;
  std::string out = "{\"id\":";
  json::appendString(out, e.id);
  out += ",\"labels\":" + (e.deleted ? std::string("null") : labelsJSON(e.labels)) + ",\"modified\":";
  json::appendString(out, timeText(e.modified));
  if (e.deleted) out += ",\"deleted\":true";
  out += ",\"data\":" + (e.deleted ? std::string("null") : e.data) + "}";
  return out;
}

// The ordered JSON type keeps members in the order they were stored, so data and raw come out in
// that order when the entry is written again.
Result<ManifestEntry> manifestEntryOf(const json::Ordered& v) {
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string()) return fail(newError("invalid manifest entry"));
  ManifestEntry e;
  e.id = v["id"].get<std::string>();
  if (v.contains("labels") && v["labels"].is_object()) {
    for (const auto& [k, lv] : v["labels"].items()) {
      if (lv.is_string()) e.labels[k] = lv.get<std::string>();
    }
  }
  if (v.contains("modified")) {
    auto t = timeOf(json::toValue(v["modified"]));
    if (!t) return fail(t.error());
    e.modified = *t;
  }
  e.deleted = v.contains("deleted") && v["deleted"].is_boolean() && v["deleted"].get<bool>();
  e.data = v.contains("data") ? json::write(v["data"]) : "null";
  e.raw = json::write(v);
  return e;
}

// The later modification wins, whatever order the batches are read in. On equal times the entry
// already there stays, which is why remove() has to give its tombstone a later time.
void mergeEntry(std::map<std::string, ManifestEntry>& into, ManifestEntry e) {
  auto it = into.find(e.id);
  if (it == into.end()) {
    into.emplace(e.id, std::move(e));
  } else if (e.modified > it->second.modified) {
    it->second = std::move(e);
  }
}

}  // namespace

Result<std::vector<ManifestEntry>> decodeManifestBatch(std::string_view text) {
  auto doc = json::parseOrdered(text);
  if (!doc || !doc->is_object() || !doc->contains("entries") || !(*doc)["entries"].is_array()) {
    return fail(newError("invalid manifest batch"));
  }
  std::vector<ManifestEntry> out;
  for (const json::Ordered& ev : (*doc)["entries"]) {
    auto e = manifestEntryOf(ev);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads every live batch and merges them into committed_; one unreadable batch fails the load,
// since a missing tombstone would bring a removed manifest back.
Result<std::unique_ptr<Manifests>> Manifests::load(const Context& ctx, Contents& contents, Clock& clock,
                                                   bool mayWrite, RandomSource random) {
  std::unique_ptr<Manifests> m(new Manifests(contents, clock, std::move(random)));
  std::vector<IndexEntry> batches = contents.live('m');
  for (const IndexEntry& b : batches) {
    auto stored = contents.read(ctx, b.id);
    if (!stored) return fail(stored.error());
    auto text = gunzipBytes(*stored);
    if (!text) return fail(text.error().wrap(fmt::format("unable to read manifest {}", b.id.text())));
    auto entries = decodeManifestBatch(*text);
    if (!entries) return fail(entries.error().wrap(fmt::format("unable to parse manifest {}", b.id.text())));
    for (ManifestEntry& e : *entries) mergeEntry(m->committed_, std::move(e));
  }
  if (mayWrite && batches.size() >= kCompactThreshold) {
    std::vector<const ManifestEntry*> all;
    // Deleted entries are carried over too, so a removal still wins over an older copy of the
    // manifest in a batch this load did not see.
    for (const auto& [id, e] : m->committed_) all.push_back(&e);
    // The merged batch is written before any old one is marked deleted, so a failure here leaves
    // the old batches in place.
    auto merged = m->writeBatch(ctx, all);
    if (!merged) return fail(merged.error().wrap("unable to compact manifest contents"));
    for (const IndexEntry& b : batches) {
      // The merged batch can equal one that is there; that one stays.
      if (b.id == *merged) continue;
      if (auto st = contents.markDeleted(ctx, b.id); !st) {
        return fail(st.error().wrap("unable to compact manifest contents"));
      }
    }
    if (auto st = contents.flush(ctx); !st) return fail(st.error().wrap("unable to compact manifest contents"));
  }
  return m;
}

// Queues a new manifest under a random ID of 32 hex digits; it is stored by the next flush. data
// goes into the batch as it is, so it must be valid JSON.
Result<std::string> Manifests::put(const std::map<std::string, std::string>& labels, const std::string& data) {
  if (labels.count("type") == 0) return fail(newError("'type' label is required"));
  auto r = randomBytes(random_, 16);
  if (!r) return fail(r.error());
  ManifestEntry e;
  e.id = codec::hex(*r);
  e.labels = labels;
  e.modified = unixNanos(clock_.now());
  e.data = data;
  pending_[e.id] = e;
  return e.id;
}

// Queues a tombstone instead of erasing, because batches already stored still hold the entry. An
// ID that is unknown or already removed is left alone.
void Manifests::remove(const std::string& id) {
  auto known = get(id);
  if (!known) return;
  ManifestEntry e;
  e.id = id;
  // Later than the entry it replaces, short of overflow when that one holds
  // the last time there is.
  std::int64_t after = known->modified == std::numeric_limits<std::int64_t>::max() ? known->modified
                                                                                   : known->modified + 1;
  // If the clock runs behind the writer of the entry, its time is not used: with the entry at 100
  // and the clock at 90 the tombstone gets 101, and mergeEntry prefers it.
  e.modified = std::max(unixNanos(clock_.now()), after);
  e.deleted = true;
  pending_[id] = e;
}

std::optional<ManifestEntry> Manifests::get(const std::string& id) const {
  // Pending entries are looked up first, so a removal not yet flushed already hides the committed
  // manifest.
  for (const auto* m : {&pending_, &committed_}) {
    if (auto it = m->find(id); it != m->end()) {
      if (it->second.deleted) return std::nullopt;
      return it->second;
    }
  }
  return std::nullopt;
}

// Returns live manifests that carry all the given labels, ordered by ID; labels beyond those asked
// for do not matter, and an empty map matches every live manifest.
std::vector<ManifestEntry> Manifests::find(const std::map<std::string, std::string>& labels) const {
  std::map<std::string, ManifestEntry> all = committed_;
  for (const auto& [id, e] : pending_) all[id] = e;
  std::vector<ManifestEntry> out;
  for (const auto& [id, e] : all) {
    if (e.deleted) continue;
    bool match = std::all_of(labels.begin(), labels.end(), [&](const auto& kv) {
      auto it = e.labels.find(kv.first);
      return it != e.labels.end() && it->second == kv.second;
    });
    if (match) out.push_back(e);
  }
  return out;
}

// Packs the entries into one gzipped JSON document and stores it with the prefix m, the one load()
// looks for.
Result<ContentID> Manifests::writeBatch(const Context& ctx, const std::vector<const ManifestEntry*>& entries) {
  std::string text = "{\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += entryJSON(*entries[i]);
  }
  text += "]}\n";
  auto gz = gzipBytes(text);
  if (!gz) return fail(gz.error());
  auto id = contents_.write(ctx, *gz, 'm', kHeaderZstdFastest);
  if (!id) return fail(id.error().wrap("unable to write content"));
  return id;
}

Status Manifests::flush(const Context& ctx) {
  if (pending_.empty()) return {};
  std::vector<const ManifestEntry*> all;
  for (const auto& [id, e] : pending_) all.push_back(&e);
  // On failure pending_ is kept whole, so a later flush can try again. The batch is only handed to
  // contents_ here; unlike load(), this does not flush contents_ as well.
  if (auto st = writeBatch(ctx, all); !st) return fail(st.error());
  for (auto& [id, e] : pending_) committed_[id] = e;
  pending_.clear();
  return {};
}

namespace {
// The statistics every snapshot manifest lists, in this order. A key missing from the map is
// written as 0, and one not named here is not written.
constexpr const char* kStatKeys[] = {"totalSize",         "excludedTotalSize", "fileCount",        "cachedFiles",
                                     "nonCachedFiles",    "dirCount",          "excludedFileCount", "excludedDirCount",
                                     "ignoredErrorCount", "errorCount"};
}

// The id member stays empty because put() draws the ID only after this text is built; the manifest
// entry around it holds the real one.
std::string encodeSnapshotManifest(const SnapshotManifest& m) {
  std::string out = "{\"id\":\"\",\"source\":{\"host\":";
  json::appendString(out, m.host);
  out += ",\"userName\":";
  json::appendString(out, m.userName);
  out += ",\"path\":";
  json::appendString(out, m.path);
  out += "},\"description\":\"\",\"startTime\":";
  json::appendString(out, timeText(m.startTime));
  out += ",\"endTime\":";
  json::appendString(out, timeText(m.startTime));
  out += ",\"stats\":{";
  for (std::size_t i = 0; i < std::size(kStatKeys); ++i) {
    if (i > 0) out += ',';
    auto it = m.stats.find(kStatKeys[i]);
    out += fmt::format("\"{}\":{}", kStatKeys[i], it == m.stats.end() ? 0 : it->second);
  }
  out += "},\"rootEntry\":";
  // Changed on a copy, so the caller's manifest keeps the name it had.
  DirEntry root = m.rootEntry;
  root.name = ".";
  appendEntry(out, root);
  out += '}';
  return out;
}

// Only the root entry is required, since without it there is nothing to restore. A missing source,
// start time or statistics leaves defaults, but a source field or time of the wrong type fails.
Result<SnapshotManifest> decodeSnapshotManifest(std::string_view data) {
  auto v = json::parse(data);
  if (!v || !v->is_object()) return fail(newError("invalid snapshot manifest"));
  SnapshotManifest m;
  if (v->contains("source") && (*v)["source"].is_object()) {
    const json::Value& s = (*v)["source"];
    for (auto [key, field] : {std::pair{"host", &m.host}, {"userName", &m.userName}, {"path", &m.path}}) {
      auto text = stringAt(s, key);
      if (!text) return fail(text.error().wrap("invalid snapshot manifest"));
      *field = std::move(*text);
    }
  }
  if (v->contains("startTime")) {
    auto t = timeOf((*v)["startTime"]);
    if (!t) return fail(t.error().wrap("invalid snapshot manifest"));
    m.startTime = *t;
  }
  if (v->contains("stats") && (*v)["stats"].is_object()) {
    for (const auto& [k, sv] : (*v)["stats"].items()) {
      if (sv.is_number_integer()) m.stats[k] = sv.get<std::int64_t>();
    }
  }
  if (!v->contains("rootEntry")) return fail(newError("invalid snapshot manifest: no root entry"));
  auto root = entryOf((*v)["rootEntry"]);
  if (!root) return fail(root.error().wrap("invalid snapshot manifest"));
  m.rootEntry = *root;
  return m;
}

// Queues the snapshot and returns its ID; the caller still has to flush the manifests. Host, user
// and path are repeated as labels so that find() can pick out a source's snapshots without
// decoding their data, and for that none of them may be empty.
Result<std::string> saveSnapshot(Manifests& manifests, const SnapshotManifest& m) {
  if (m.host.empty()) return fail(newError("missing host"));
  if (m.userName.empty()) return fail(newError("missing username"));
  if (m.path.empty()) return fail(newError("missing path"));
  std::map<std::string, std::string> labels = {
      {"type", "snapshot"}, {"hostname", m.host}, {"username", m.userName}, {"path", m.path}};
  return manifests.put(labels, encodeSnapshotManifest(m));
}

}  // namespace kelvo::snapshot::quarnel
