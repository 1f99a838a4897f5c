#include "internal/snapshot/quarnel/contents.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "internal/base/memory.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::snapshot::quarnel {

namespace {

constexpr std::size_t kPackLead = 32;
constexpr std::size_t kPackAlign = 4096;
constexpr std::size_t kMaxShardEntries = 16000000;
constexpr auto kFlushInterval = std::chrono::minutes(10);
constexpr std::int64_t kPeriodSeconds = 30LL * 24 * 3600;
constexpr std::int64_t kEpoch2000 = 946684800;
// Full packs stored at once, by the writers that filled them.
constexpr std::size_t kMaxPackUploads = 4;
// A large file's chunk (at most 8 MiB) sealed, the padding and the local
// index of a full pack.
constexpr std::size_t kPackSlack = (8 << 20) + (1 << 20);
// Room for a pack's blob ID: a letter, 32 hex digits, "-" and a session ID.
constexpr std::size_t kPackIDRoom = 64;

// Grows b to at least n bytes; never shrinks it. Fresh room is asked for
// in huge pages, since these buffers are megabytes and faulting them in
// page by page costs more than what is done in them.
void growTo(Bytes& b, std::size_t n) {
  if (b.size() >= n) return;
  if (b.capacity() < n) {
    b.reserve(n);
    adviseHugePages(b.data(), b.capacity());
  }
  b.resize(n);
}

void putBE32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t getBE32(std::string_view d) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[i]);
  return v;
}

bool knownCompressor(std::uint32_t h) { return h >= kHeaderZstd && h <= kHeaderZstdBest; }

Result<std::uint64_t> readUvarint(std::string_view d, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < d.size(); shift += 7) {
    auto b = static_cast<unsigned char>(d[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return fail(newError("invalid varint in postamble"));
}

std::int64_t seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One compression context per thread: making one per content costs more
// than compressing a small content.
ZSTD_CCtx* threadCCtx() {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return cctx.get();
}

// Contents from kSampledFrom bytes on are first tried in kSamples slices of
// kSample bytes, spread over them; when not one slice shrinks by a
// hundredth, the content is taken as incompressible and stored as it is,
// which the format allows for any content. Random and already compressed
// data cost the compressor about as much as everything else a save does
// with them, to find that its output is no shorter; the slices cost a
// tenth of that. Slices of 128 KiB see repeats up to that far apart.
constexpr std::size_t kSampledFrom = 1 << 20;
constexpr std::size_t kSamples = 4;
constexpr std::size_t kSample = 128 << 10;

// n bytes of parts joined from offset at, where they lie when one part
// holds them all, else gathered into to.
std::string_view joinedRange(std::span<const std::string_view> parts, std::size_t at, std::size_t n, char* to) {
  std::size_t done = 0;
  for (std::string_view p : parts) {
    if (at >= p.size()) {
      at -= p.size();
      continue;
    }
    std::size_t k = std::min(n - done, p.size() - at);
    if (done == 0 && k == n) return p.substr(at, n);
    std::memcpy(to + done, p.data() + at, k);
    done += k;
    at = 0;
    if (done == n) break;
  }
  return {to, done};
}

bool incompressible(std::span<const std::string_view> data, std::size_t size) {
  if (size < kSampledFrom) return false;
  thread_local std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(ZSTD_compressBound(kSample));
  thread_local std::unique_ptr<char[]> gathered = std::make_unique_for_overwrite<char[]>(kSample);
  for (std::size_t i = 0; i < kSamples; ++i) {
    std::string_view slice = joinedRange(data, (size - kSample) / (kSamples - 1) * i, kSample, gathered.get());
    std::size_t n = ZSTD_compressCCtx(threadCCtx(), out.get(), ZSTD_compressBound(kSample), slice.data(), slice.size(), 1);
    if (ZSTD_isError(n) || n < slice.size() - slice.size() / 100) return false;
  }
  return true;
}

}  // namespace

void appendUvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

Bytes encodePostamble(const Postamble& p) {
  Bytes items;
  appendUvarint(items, 1);
  appendUvarint(items, p.iv.size());
  items += p.iv;
  appendUvarint(items, p.offset);
  appendUvarint(items, p.length);
  putBE32(items, crc32IEEE(items));
  return items;
}

Result<Postamble> readPostamble(std::string_view pack) {
  if (pack.empty()) return fail(newError("invalid postamble length"));
  std::size_t l = static_cast<unsigned char>(pack.back());
  if (l <= 4 || l >= pack.size()) return fail(errorf("invalid postamble length {}", l));
  std::string_view items = pack.substr(pack.size() - l - 1, l);
  std::string_view body = items.substr(0, l - 4);
  if (crc32IEEE(body) != getBE32(items.substr(l - 4))) return fail(newError("invalid postamble checksum"));
  std::size_t at = 0;
  auto version = readUvarint(body, at);
  if (!version) return fail(version.error());
  if (*version != 1) return fail(errorf("invalid postamble version {}", *version));
  auto ivLen = readUvarint(body, at);
  if (!ivLen) return fail(ivLen.error());
  if (*ivLen > body.size() - at) return fail(newError("invalid postamble"));
  Postamble p;
  p.iv = Bytes(body.substr(at, *ivLen));
  at += *ivLen;
  auto off = readUvarint(body, at);
  auto len = off ? readUvarint(body, at) : off;
  if (!off || !len) return fail(newError("invalid postamble"));
  p.offset = *off;
  p.length = *len;
  if (at != body.size() || p.offset > pack.size() || p.length > pack.size() - p.offset) {
    return fail(newError("invalid postamble"));
  }
  return p;
}

Contents::Contents(Blobs& blobs, const Repository& repo, Clock& clock, RandomSource random)
    : blobs_(blobs), repo_(repo), clock_(clock), random_(std::move(random)), hasher_(repo.parameters.secret) {}

Result<std::unique_ptr<Contents>> Contents::open(const Context& ctx, Blobs& blobs, const Repository& repo,
                                                 Clock& clock, RandomSource random) {
  std::unique_ptr<Contents> c(new Contents(blobs, repo, clock, std::move(random)));
  auto k = hkdfSHA256(repo.parameters.masterKey, "encryption", "", 32);
  if (!k) return fail(k.error());
  c->contentKey_ = *k;
  c->lastFlush_ = clock.now();
  auto set = currentIndexSet(ctx, blobs);
  if (!set) return fail(set.error());
  c->writeEpoch_ = set->writeEpoch;
  for (const std::string& id : set->blobIDs) {
    auto stored = blobs.get(ctx, id);
    if (!stored) return fail(stored.error().wrap("error getting indexes"));
    auto plain = c->decryptBlob(id, *stored);
    if (!plain) return fail(plain.error().wrap("error getting indexes"));
    auto entries = decodeIndex(*plain);
    if (!entries) return fail(entries.error().wrap("error getting indexes"));
    mergeInto(c->committed_, *entries);
  }
  return c;
}

Bytes Contents::hash(std::string_view data) const { return hasher_.sum(data).substr(0, 16); }

Bytes Contents::hash(std::span<const std::string_view> parts) const { return hasher_.sum(parts).substr(0, 16); }

Result<Bytes> Contents::seal(std::string_view iv, std::string_view payload) const {
  return sealGCM(hmacSHA256(contentKey_, iv), payload, iv, random_);
}

Result<Bytes> Contents::unseal(std::string_view iv, std::string_view stored) const {
  return openGCM(hmacSHA256(contentKey_, iv), stored, iv);
}

std::size_t Contents::IDHash::operator()(const ContentID& id) const {
  std::size_t h = 0;
  std::memcpy(&h, id.hash.data(), std::min(sizeof h, id.hash.size()));
  return h ^ static_cast<unsigned char>(id.prefix);
}

const IndexEntry* Contents::findLocked(const ContentID& id) const {
  if (auto it = pending_.find(id); it != pending_.end()) return &it->second;
  if (auto it = committed_.find(id); it != committed_.end()) return &it->second;
  return nullptr;
}

std::optional<IndexEntry> Contents::info(const ContentID& id) const {
  std::lock_guard lock(mu_);
  if (const IndexEntry* e = findLocked(id)) return *e;
  return std::nullopt;
}

std::vector<IndexEntry> Contents::live(char prefix) const {
  std::lock_guard lock(mu_);
  IndexMap all = committed_;
  for (const auto& [id, e] : pending_) all[id] = e;
  std::vector<IndexEntry> out;
  for (const auto& [id, e] : all) {
    if (id.prefix == prefix && !e.deleted) out.push_back(e);
  }
  return out;
}

std::int64_t Contents::timestampFor(const std::optional<IndexEntry>& previous, TimePoint at) {
  std::int64_t now = seconds(at);
  if (previous && now <= previous->timestamp) return previous->timestamp + 1;
  return now;
}

Result<std::string> newSessionID(const RandomSource& random, TimePoint start) {
  auto r = randomBytes(random, 8);
  if (!r) return fail(r.error().wrap("error getting random bytes"));
  std::int64_t periods = (seconds(start) - kEpoch2000) / kPeriodSeconds;
  return "s" + codec::hex(*r) + fmt::format("{:x}", periods < 0 ? 0 : periods);
}

Status Contents::startSessionLocked(const Context& ctx) {
  if (!sessionID_.empty()) return {};
  sessionStart_ = clock_.now();
  auto made = newSessionID(random_, sessionStart_);
  if (!made) return fail(made.error());
  std::string id = *made;
  json::Ordered marker = json::Ordered::object();
  marker["id"] = id;
  marker["startTime"] = gotext::formatRFC3339Nano(sessionStart_);
  marker["checkpointTime"] = gotext::formatRFC3339Nano(clock_.now());
  marker["username"] = "snapshot";
  marker["hostname"] = "kelvo";
  sessionID_ = id;
  auto blob = writeBlob(ctx, "s", json::write(marker), id);
  if (!blob) {
    sessionID_.clear();
    return fail(blob.error());
  }
  markers_.push_back(*blob);
  return {};
}

Result<ContentID> Contents::write(const Context& ctx, std::string_view data, char prefix, std::uint32_t compressor) {
  return store(ctx, std::span<const std::string_view>(&data, 1), prefix, compressor, false);
}

Result<ContentID> Contents::write(const Context& ctx, std::span<const std::string_view> parts, char prefix,
                                  std::uint32_t compressor) {
  return store(ctx, parts, prefix, compressor, false);
}

Status Contents::checkWrite(char prefix, std::uint32_t compressor) const {
  if (prefix != 0) {
    if (auto st = checkPrefix(std::string_view(&prefix, 1)); !st) return st;
  }
  if (compressor != kHeaderNone) {
    if (repo_.parameters.indexVersion < 2) return fail(newError("compression is not enabled for this repository"));
    if (!knownCompressor(compressor)) return fail(errorf("unsupported compressor {:x}", compressor));
  }
  return {};
}

namespace {

// A compressed payload is sealed where it lies: its header and frame sit
// after room for the nonce, and the tag follows them.
constexpr std::size_t kNonceRoom = 12;
static_assert(kSealOverhead == kNonceRoom + 16);

std::string_view ivOf(const ContentID& id) {
  return std::string_view(id.hash).substr(id.hash.size() - std::min<std::size_t>(16, id.hash.size()));
}

std::size_t sizeOf(std::span<const std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  return n;
}

}  // namespace

Status Contents::compress(std::span<const std::string_view> data, std::size_t size, std::uint32_t compressor,
                          Bytes& scratch, std::size_t at, const ContentID& id, std::vector<std::string_view>& payload,
                          std::uint32_t& header) const {
  payload.assign(data.begin(), data.end());
  header = kHeaderNone;
  if (compressor == kHeaderNone || size <= 5 || incompressible(data, size)) return {};
  // The compressor takes its input in one piece; what is compressible is
  // gathered (text, mostly: its compression costs many times the copy).
  std::string_view whole = data.empty() ? std::string_view() : data[0];
  if (data.size() > 1) {
    thread_local Bytes joined;
    growTo(joined, size);
    whole = joinedRange(data, 0, size, joined.data());
  }
  // The compressed form is kept only when header and frame are shorter
  // than data, so the frame gets no more room than that.
  std::size_t room = size - 5;
  growTo(scratch, at + kNonceRoom + 4 + room + 16);
  char* to = scratch.data() + at + kNonceRoom;
  std::size_t n = ZSTD_compressCCtx(threadCCtx(), to + 4, room, whole.data(), whole.size(), 1);
  if (!ZSTD_isError(n)) {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<char>((compressor >> (8 * (3 - i))) & 0xff);
    payload.assign(1, std::string_view(to, 4 + n));
    header = compressor;
  } else if (ZSTD_getErrorCode(n) != ZSTD_error_dstSize_tooSmall) {
    return fail(wrapWith(fmt::format("unable to encrypt \"{}\": {}", id.text(), ZSTD_getErrorName(n)),
                         newError(ZSTD_getErrorName(n))));
  }
  return {};
}

void Contents::entryFor(Prepared& p, std::size_t original, std::uint32_t header) const {
  // Every writer waits for the lock, and each waits the longer for what
  // the others do under it; so what can be is done here: the entry as far
  // as it is known, as a node of the pending index ready to go in, its copy
  // for the pack's own index, both with room for the pack's ID.
  Pending node;
  IndexEntry e;
  e.id = p.id;
  e.packBlobID.reserve(kPackIDRoom);
  e.packedLength = static_cast<std::uint32_t>(p.size);
  e.originalLength = static_cast<std::uint32_t>(original);
  e.compressionHeaderID = header;
  e.formatVersion = 3;
  p.entry = node.extract(node.emplace(p.id, std::move(e)).first);
  p.local.id = p.id;  // a hash of 16 bytes is a string too long to be kept inline
  p.local.packBlobID.reserve(kPackIDRoom);
}

Status Contents::prepare(std::string_view data, std::uint32_t compressor, Bytes& scratch, std::size_t at,
                         Prepared& p) const {
  // The compressed and the sealed form go to scratch space of the writer,
  // kept from one content to the next, as is the list of the payload's parts.
  thread_local std::vector<std::string_view> payload;
  std::uint32_t header = kHeaderNone;
  if (auto st = compress(std::span<const std::string_view>(&data, 1), data.size(), compressor, scratch, at, p.id,
                         payload, header);
      !st) {
    return st;
  }
  std::string_view plain = payload.empty() ? std::string_view() : payload[0];
  growTo(scratch, at + plain.size() + kSealOverhead);
  if (header != kHeaderNone) plain = std::string_view(scratch.data() + at + kNonceRoom, plain.size());
  std::string_view iv = ivOf(p.id);
  if (auto st = sealGCMInto(hmacSHA256(contentKey_, iv), plain, iv, random_, scratch.data() + at); !st) {
    return fail(st.error().wrap(fmt::format("unable to encrypt \"{}\"", p.id.text())));
  }
  p.at = at;
  p.size = plain.size() + kSealOverhead;
  entryFor(p, data.size(), header);
  return {};
}

Result<ContentID> Contents::store(const Context& ctx, std::span<const std::string_view> data, char prefix,
                                  std::uint32_t compressor, bool again) {
  if (auto st = checkWrite(prefix, compressor); !st) return fail(st.error());
  Prepared p;
  p.id = ContentID{prefix, hash(data)};
  {
    std::lock_guard lock(mu_);
    if (const IndexEntry* known = findLocked(p.id)) {
      if (!again && !known->deleted) return p.id;
      p.previous = *known;
    }
  }
  // Only a compressed form goes to scratch space; the sealed one goes
  // straight into its pack.
  thread_local Bytes scratch;
  const std::size_t size = sizeOf(data);
  std::vector<std::string_view> payload;
  std::uint32_t header = kHeaderNone;
  if (auto st = compress(data, size, compressor, scratch, 0, p.id, payload, header); !st) return fail(st.error());
  p.size = sizeOf(payload) + kSealOverhead;
  entryFor(p, size, header);
  const TimePoint now = clock_.now();
  std::unique_lock lock(mu_);
  auto slot = reserveLocked(ctx, lock, p, again, now);
  if (!slot) return fail(slot.error());
  if (!slot->pack) return p.id;
  sealing_.insert(p.id);
  lock.unlock();
  char* to = slot->pack->bytes.get() + slot->at;
  std::string_view iv = ivOf(p.id);
  Status sealed = sealGCMInto(hmacSHA256(contentKey_, iv), payload, iv, random_, to);
  // A pack holds nothing but what was written into it.
  if (!sealed) std::memset(to, 0, p.size);
  lock.lock();
  sealing_.erase(p.id);
  Status done = completeLocked(ctx, lock, p, *slot, sealed.has_value());
  uploadsDone_.notify_all();
  if (!sealed) return fail(sealed.error().wrap(fmt::format("unable to encrypt \"{}\"", p.id.text())));
  if (!done) return fail(done.error());
  if (auto st = flushDueLocked(ctx, lock, now); !st) return fail(st.error());
  return p.id;
}

Result<std::vector<ContentID>> Contents::writeAll(const Context& ctx, std::span<const std::string_view> data,
                                                  char prefix, std::uint32_t compressor) {
  if (auto st = checkWrite(prefix, compressor); !st) return fail(st.error());
  std::vector<ContentID> ids;
  ids.reserve(data.size());
  for (std::string_view d : data) ids.push_back(ContentID{prefix, hash(d)});
  std::vector<bool> known(data.size());
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const IndexEntry* e = findLocked(ids[i]);
      known[i] = e != nullptr && !e->deleted;
    }
  }
  // All the new ones lie in one scratch space, one after the other, until
  // they are added.
  thread_local Bytes scratch;
  std::vector<Prepared> ready;
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (known[i]) continue;
    Prepared& p = ready.emplace_back();
    p.id = ids[i];
    if (auto st = prepare(data[i], compressor, scratch, at, p); !st) return fail(st.error());
    at += p.size;
  }
  if (ready.empty()) return ids;
  const TimePoint now = clock_.now();
  std::unique_lock lock(mu_);
  for (Prepared& p : ready) {
    if (auto st = addLocked(ctx, lock, p, scratch, false, now); !st) return fail(st.error());
  }
  return ids;
}

namespace {

// Room for n bytes in a pack; what it holds is kept. Fresh room is asked
// for in huge pages, as for the writers' scratch space.
void growPack(std::unique_ptr<char[]>& bytes, std::size_t& room, std::size_t size, std::size_t n) {
  if (room >= n) return;
  auto more = std::make_unique_for_overwrite<char[]>(n);
  adviseHugePages(more.get(), n);
  if (size > 0) std::memcpy(more.get(), bytes.get(), size);
  bytes = std::move(more);
  room = n;
}

}  // namespace

Result<Contents::Slot> Contents::reserveLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p,
                                               bool again, TimePoint now) {
  const char kind = p.id.prefix != 0 ? 'q' : 'p';
  const auto maxPack = static_cast<std::size_t>(repo_.parameters.maxPackSize);
  for (;;) {
    // Full packs in memory are bounded: a writer waits while
    // kMaxPackUploads of them are being filled or stored. A content being
    // sealed elsewhere is waited for, so it is stored once.
    uploadsDone_.wait(lock, [&] {
      return uploading_.size() < kMaxPackUploads && draining_ == 0 && (sealing_.empty() || !sealing_.contains(p.id));
    });
    if (const IndexEntry* known = findLocked(p.id)) {
      if (!known->deleted && (!again || !p.previous || *known != *p.previous)) return Slot{};
      p.previous = *known;
    } else {
      p.previous.reset();
    }
    auto it = packs_.find(kind);
    if (it == packs_.end()) {
      if (auto st = startSessionLocked(ctx); !st) return fail(st.error());
      auto r = randomBytes(random_, 16);
      auto lead = r ? randomBytes(random_, kPackLead) : r;
      if (!lead) return fail(lead.error().wrap("unable to read crypto bytes"));
      std::shared_ptr<Pack> pack;
      if (!spare_.empty()) {
        pack = std::move(spare_.back());
        spare_.pop_back();
      } else {
        pack = std::make_shared<Pack>();
      }
      // Room for the content that fills the pack past its size, so the
      // pack is not copied into a larger buffer at the end; taken, not
      // touched, under the lock.
      growPack(pack->bytes, pack->room, 0, std::max(maxPack + kPackSlack, kPackLead + p.size));
      pack->blobID = std::string(1, kind) + codec::hex(*r) + "-" + sessionID_;
      std::memcpy(pack->bytes.get(), lead->data(), kPackLead);
      pack->size = kPackLead;
      it = packs_.emplace(kind, std::move(pack)).first;
    }
    Pack& pack = *it->second;
    if (pack.room - pack.size >= p.size) break;
    // A content larger than the room left closes the pack for one of its own.
    std::shared_ptr<Pack> full = it->second;
    full->closed = true;
    packs_.erase(it);
    uploading_[full->blobID] = full;
    if (full->sealing == 0) {
      if (auto st = finishClosedLocked(ctx, lock, std::move(full)); !st) return fail(st.error());
    }
  }
  auto it = packs_.find(kind);
  Slot slot{it->second, it->second->size};
  Pack& pack = *slot.pack;
  IndexEntry& e = p.entry.mapped();
  e.packBlobID.assign(pack.blobID);
  e.packOffset = static_cast<std::uint32_t>(slot.at);
  e.timestamp = timestampFor(p.previous, now);
  pack.size += p.size;
  ++pack.sealing;
  if (pack.size >= maxPack) {
    // Full: the writers go on filling the next one while its last ones
    // seal into it, and the last of them stores it.
    pack.closed = true;
    uploading_[pack.blobID] = slot.pack;
    packs_.erase(it);
  }
  return slot;
}

Status Contents::completeLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p, Slot& slot,
                                bool filled) {
  Pack& pack = *slot.pack;
  if (filled) {
    p.local = p.entry.mapped();
    pack.entries.push_back(std::move(p.local));
    if (auto in = pending_.insert(std::move(p.entry)); !in.inserted) in.position->second = std::move(in.node.mapped());
  }
  if (--pack.sealing == 0 && pack.closed) return finishClosedLocked(ctx, lock, std::move(slot.pack));
  return {};
}

Status Contents::finishClosedLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock,
                                    std::shared_ptr<Pack> pack) {
  // Sealed and stored without the lock, so the other writers go on filling
  // the next pack meanwhile; a flush waits for it.
  lock.unlock();
  Status st = finishPack(ctx, *pack);
  // Its entries' strings are freed here, not under the lock.
  pack->entries.clear();
  lock.lock();
  uploading_.erase(pack->blobID);
  keepPack(std::move(pack));
  uploadsDone_.notify_all();
  return st;
}

Status Contents::addLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p, const Bytes& scratch,
                           bool again, TimePoint now) {
  auto slot = reserveLocked(ctx, lock, p, again, now);
  if (!slot) return fail(slot.error());
  if (!slot->pack) return {};
  std::memcpy(slot->pack->bytes.get() + slot->at, scratch.data() + p.at, p.size);
  if (auto st = completeLocked(ctx, lock, p, *slot, true); !st) return st;
  return flushDueLocked(ctx, lock, now);
}

Status Contents::flushDueLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, TimePoint now) {
  if (now - lastFlush_ < kFlushInterval) return {};
  drainLocked(lock);
  return flushLocked(ctx);
}

void Contents::drainLocked(std::unique_lock<BriefMutex>& lock) {
  ++draining_;
  uploadsDone_.wait(lock, [this] {
    return uploading_.empty() &&
           std::all_of(packs_.begin(), packs_.end(), [](const auto& kp) { return kp.second->sealing == 0; });
  });
  --draining_;
  uploadsDone_.notify_all();
}

void Contents::keepPack(std::shared_ptr<Pack> pack) {
  if (spare_.size() > kMaxPackUploads) return;
  pack->size = 0;
  pack->sealing = 0;
  pack->closed = false;
  pack->entries.clear();
  spare_.push_back(std::move(pack));
}

Status Contents::finishPack(const Context& ctx, Pack& pack) const {
  auto append = [&pack](std::string_view b) {
    if (pack.size + b.size() > pack.room) {
      growPack(pack.bytes, pack.room, pack.size, std::max(pack.size + b.size(), pack.room + pack.room / 2));
    }
    std::memcpy(pack.bytes.get() + pack.size, b.data(), b.size());
    pack.size += b.size();
  };
  std::size_t pad = kPackAlign - pack.size % kPackAlign;
  auto padding = randomBytes(random_, pad);
  if (!padding) return fail(padding.error().wrap("unable to read crypto bytes"));
  append(*padding);
  auto local = encodeIndex(pack.entries);
  if (!local) return fail(local.error());
  Bytes iv = hash(*local);
  auto sealed = seal(iv, *local);
  if (!sealed) return fail(sealed.error());
  Postamble post{iv, pack.size, sealed->size()};
  append(*sealed);
  Bytes items = encodePostamble(post);
  if (items.size() > 255) return fail(errorf("postamble too long: {}", items.size()));
  items += static_cast<char>(items.size());
  append(items);
  if (auto st = blobs_.put(ctx, pack.blobID, pack.view()); !st) return fail(st.error().wrap("error writing pack file"));
  return {};
}

Status Contents::markDeleted(const Context& ctx, const ContentID& id) { return setDeleted(ctx, id, true); }

Status Contents::undelete(const Context& ctx, const ContentID& id) { return setDeleted(ctx, id, false); }

Status Contents::setDeleted(const Context& ctx, const ContentID& id, bool deleted) {
  std::lock_guard lock(mu_);
  const IndexEntry* found = findLocked(id);
  if (found == nullptr || found->deleted == deleted) return {};
  std::optional<IndexEntry> previous = *found;
  if (auto st = startSessionLocked(ctx); !st) return st;
  IndexEntry e = *previous;
  e.deleted = deleted;
  e.timestamp = timestampFor(previous, clock_.now());
  pending_[id] = e;
  return {};
}

Status Contents::rewrite(const Context& ctx, const ContentID& id) {
  auto e = info(id);
  if (!e || e->deleted) return fail(wrapWith(fmt::format("content {} not found", id.text()), ErrBlobNotFound()));
  auto data = read(ctx, id);
  if (!data) return fail(data.error());
  std::string_view whole = *data;
  auto again = store(ctx, std::span<const std::string_view>(&whole, 1), id.prefix, e->compressionHeaderID, true);
  if (!again) return fail(again.error());
  return {};
}

std::vector<IndexEntry> Contents::entries() const {
  std::lock_guard lock(mu_);
  IndexMap all = committed_;
  for (const auto& [id, e] : pending_) all[id] = e;
  std::vector<IndexEntry> out;
  out.reserve(all.size());
  for (auto& [id, e] : all) out.push_back(std::move(e));
  return out;
}

Status Contents::flush(const Context& ctx) {
  std::unique_lock lock(mu_);
  drainLocked(lock);
  return flushLocked(ctx);
}

Status Contents::flushLocked(const Context& ctx) {
  lastFlush_ = clock_.now();
  for (auto& [kind, pack] : packs_) {
    if (auto st = finishPack(ctx, *pack); !st) return st;
    keepPack(std::move(pack));
  }
  packs_.clear();
  if (!pending_.empty()) {
    // By ID, so a session too large for one index blob is cut the same way
    // every time. The entries stay where they are until every index blob is
    // stored: a failed flush leaves the session as it was.
    std::vector<IndexEntry*> all;
    all.reserve(pending_.size());
    for (auto& [id, e] : pending_) all.push_back(&e);
    sortByID(all);
    std::size_t shards = (all.size() + kMaxShardEntries - 1) / kMaxShardEntries;
    std::string suffix = sessionID_ + "-c" + std::to_string(shards);
    for (std::size_t s = 0; s < shards; ++s) {
      std::size_t from = s * kMaxShardEntries;
      std::span<const IndexEntry* const> part(all.data() + from, std::min(kMaxShardEntries, all.size() - from));
      auto index = encodeSortedIndex(part);
      if (!index) return fail(index.error());
      auto stored = writeBlob(ctx, "xn" + std::to_string(writeEpoch_) + "_", *index, suffix);
      if (!stored) return fail(stored.error());
    }
    // In ID order, each after the one before: an insert next to its hint
    // takes constant time.
    auto hint = committed_.begin();
    for (IndexEntry* e : all) {
      hint = committed_.insert_or_assign(hint, e->id, std::move(*e));
      ++hint;
    }
    pending_.clear();
  }
  for (const std::string& m : markers_) {
    if (auto st = blobs_.remove(ctx, m); !st && !st.error().is(ErrBlobNotFound())) {
      return fail(st.error().wrap(fmt::format("failed to delete session marker {}", m)));
    }
  }
  markers_.clear();
  sessionID_.clear();
  return {};
}

Result<std::string> Contents::writeBlob(const Context& ctx, const std::string& prefix, std::string_view plaintext,
                                        const std::string& suffix) {
  Bytes h = hash(plaintext);
  auto sealed = seal(h, plaintext);
  if (!sealed) return fail(sealed.error());
  std::string id = prefix + codec::hex(h) + (suffix.empty() ? "" : "-" + suffix);
  if (auto st = blobs_.putIfAbsent(ctx, id, *sealed); !st && !st.error().is(ErrBlobExists())) return fail(st.error());
  return id;
}

Result<Bytes> Contents::decryptBlob(const std::string& id, std::string_view stored) const {
  std::size_t dash = id.find('-');
  std::string_view head = std::string_view(id).substr(0, dash == std::string::npos ? id.size() : dash);
  if (head.size() < 32) return fail(errorf("blob id too short: {}", id));
  auto iv = codec::unhex(head.substr(head.size() - 32));
  if (!iv) return fail(errorf("invalid blob ID: {}", id));
  auto plain = unseal(*iv, stored);
  if (!plain) return fail(plain.error().wrap(fmt::format("unable to decrypt blob {}", id)));
  return plain;
}

Result<std::vector<IndexEntry>> Contents::localIndex(std::string_view pack) const {
  auto post = readPostamble(pack);
  if (!post) return fail(post.error());
  auto plain = unseal(post->iv, pack.substr(post->offset, post->length));
  if (!plain) return fail(plain.error().wrap("unable to decrypt local index"));
  return decodeIndex(*plain);
}

Result<Bytes> Contents::read(const Context& ctx, const ContentID& id) {
  // A deleted content stays readable until maintenance removes its pack: a
  // writer that found it live before it was marked may have saved a
  // snapshot that reaches it.
  auto e = info(id);
  if (!e) return fail(wrapWith(fmt::format("content {} not found", id.text()), ErrBlobNotFound()));
  if (e->encryptionKeyID != 0) return fail(errorf("unsupported encryption key ID: {}", e->encryptionKeyID));
  // A pack of this session that is still being filled is read from memory.
  std::optional<Bytes> pendingBytes;
  {
    std::lock_guard lock(mu_);
    for (const auto& [kind, pack] : packs_) {
      if (pack->blobID == e->packBlobID && std::size_t{e->packOffset} + e->packedLength <= pack->size) {
        pendingBytes = Bytes(pack->view().substr(e->packOffset, e->packedLength));
      }
    }
    if (auto it = uploading_.find(e->packBlobID); it != uploading_.end()) {
      const Pack& pack = *it->second;
      if (std::size_t{e->packOffset} + e->packedLength <= pack.size) {
        pendingBytes = Bytes(pack.view().substr(e->packOffset, e->packedLength));
      }
    }
  }
  auto stored = pendingBytes ? Result<Bytes>(std::move(*pendingBytes))
                             : blobs_.getRange(ctx, e->packBlobID, e->packOffset, e->packedLength);
  if (!stored) return fail(stored.error());
  return decode(*e, *stored);
}

Result<Bytes> Contents::decode(const IndexEntry& e, std::string_view stored) const {
  const ContentID& id = e.id;
  if (e.encryptionKeyID != 0) return fail(errorf("unsupported encryption key ID: {}", e.encryptionKeyID));
  auto payload = unseal(id.hash.substr(id.hash.size() - std::min<std::size_t>(16, id.hash.size())), stored);
  if (!payload) {
    return fail(errorf("invalid checksum at {} offset {} length {}/{}", e.packBlobID, e.packOffset, e.packedLength,
                       stored.size()));
  }
  if (e.compressionHeaderID == kHeaderNone) return payload;
  if (payload->size() < 4) return fail(newError("invalid compression header"));
  std::uint32_t header = getBE32(*payload);
  if (!knownCompressor(header)) return fail(errorf("unsupported compressor {:x}", header));
  Bytes out(e.originalLength, '\0');
  // One decompression context per thread, as for compression: a restore
  // decodes many small contents.
  thread_local std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  std::size_t n = dctx ? ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), payload->data() + 4, payload->size() - 4)
                       : ZSTD_decompress(out.data(), out.size(), payload->data() + 4, payload->size() - 4);
  if (ZSTD_isError(n) || n != out.size()) {
    return fail(errorf("unable to decompress content {}: {}", id.text(),
                       ZSTD_isError(n) ? ZSTD_getErrorName(n) : "length differs from its index entry"));
  }
  return out;
}

}  // namespace kelvo::snapshot::quarnel
