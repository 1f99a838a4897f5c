#include "internal/snapshot/quarnel/maintenance.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/snapshot/quarnel/storage.h"

namespace kelvo::snapshot::quarnel {

namespace {

constexpr std::size_t kRunsKept = 5;
constexpr const char* kScheduleAAD = "maintenance";
constexpr const char* kSchedulePurpose = "maintenance schedule";
constexpr auto kQuickInterval = std::chrono::hours(1);
constexpr auto kFullInterval = std::chrono::hours(24);

// Task names of the runs the schedule records.
constexpr const char* kTaskCollect = "snapshot-gc";
constexpr const char* kTaskRewrite = "rewrite-contents";
constexpr const char* kTaskIndex = "index-compaction";
constexpr const char* kTaskDeletePacks = "delete-unreferenced-packs";

std::int64_t seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t secondsOf(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The session a pack or marker blob belongs to: the text after its first "-".
std::string sessionOf(const std::string& blobID) {
  auto dash = blobID.find('-');
  return dash == std::string::npos ? std::string() : blobID.substr(dash + 1);
}

// Pack blobs are "p" or "q", 32 hex digits, "-" and the session; the
// repository's own blobs ("quarnel.repository" …) begin with "q" too.
// Session markers are "s", 32 hex digits, "-" and the session.
bool isSessionBlob(const std::string& id, const char* kinds) {
  if (id.size() < 35 || std::strchr(kinds, id[0]) == nullptr || id[33] != '-') return false;
  return std::all_of(id.begin() + 1, id.begin() + 33, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// b covers a: it is the same entry or one that wins over it.
bool covers(const IndexEntry& b, const IndexEntry& a) { return b == a || supersedes(b, a); }

void record(MaintenanceSchedule& s, const std::string& task, TimePoint start, TimePoint end) {
  auto& runs = s.runs[task];
  runs.insert(runs.begin(), MaintenanceRun{start, end, true, "", ""});
  if (runs.size() > kRunsKept) runs.resize(kRunsKept);
}

// ---- What the live snapshots reach. ----

class Reach {
 public:
  Reach(const Context& ctx, Contents& contents) : ctx_(ctx), contents_(contents) {}

  // The contents of object id and, for a list of chunks, of every part.
  Status object(const std::string& id) {
    if (!seen_.insert(id).second) return {};
    auto oid = parseObjectID(id);
    if (!oid) return fail(oid.error());
    if (!oid->content) return {};
    found.insert(*oid->content);
    if (oid->indirection == 0) return {};
    std::string list = id.substr(1);
    if (auto st = object(list); !st) return st;
    auto text = readObject(ctx_, contents_, list);
    if (!text) return fail(text.error());
    auto parts = indirectEntries(*text);
    if (!parts) return fail(parts.error());
    for (const std::string& o : *parts) {
      if (auto st = object(o); !st) return st;
    }
    return {};
  }

  // The listing of directory id and everything beneath it.
  Status directory(const std::string& id) {
    if (seen_.count(id) != 0) return {};
    if (auto st = object(id); !st) return st;
    auto listing = readDirectory(ctx_, contents_, id);
    if (!listing) return fail(listing.error());
    for (const DirEntry& e : listing->first) {
      if (ctx_.done()) return fail(ctx_.err().value_or(canceledError()));
      Status st = e.type == 'd' ? directory(e.obj) : object(e.obj);
      if (!st) return fail(st.error().wrap(fmt::format("{}", e.name)));
    }
    return {};
  }

  std::set<ContentID> found;

 private:
  const Context& ctx_;
  Contents& contents_;
  std::set<std::string> seen_;
};

// ---- The index blobs of the repository, read whole. ----

struct IndexBlob {
  BlobInfo info;
  IndexBlobName name;
  std::vector<IndexEntry> entries;
  bool deleted = false;
};

class IndexTable {
 public:
  static Result<IndexTable> read(const Context& ctx, Contents& contents) {
    IndexTable t;
    auto list = contents.blobs().list(ctx, "x");
    if (!list) return fail(list.error().wrap("error getting indexes"));
    for (const BlobInfo& b : *list) {
      auto name = parseIndexBlobName(b.id);
      if (!name) continue;
      IndexBlob blob{b, *name, {}, false};
      if (isIndex(*name)) {
        auto stored = contents.blobs().get(ctx, b.id);
        if (!stored) return fail(stored.error().wrap("error getting indexes"));
        auto plain = contents.decryptBlob(b.id, *stored);
        if (!plain) return fail(plain.error().wrap("error getting indexes"));
        auto entries = decodeIndex(*plain);
        if (!entries) return fail(entries.error().wrap("error getting indexes"));
        blob.entries = std::move(*entries);
      }
      t.blobs.push_back(std::move(blob));
    }
    return t;
  }

  static bool isIndex(const IndexBlobName& n) {
    using Kind = IndexBlobName::Kind;
    return n.kind == Kind::Uncompacted || n.kind == Kind::Compacted || n.kind == Kind::Range;
  }

  std::vector<BlobInfo> listing() const {
    std::vector<BlobInfo> out;
    for (const IndexBlob& b : blobs) {
      if (!b.deleted) out.push_back(b.info);
    }
    return out;
  }

  std::int64_t writeEpoch() const { return indexSetOf(listing(), true).writeEpoch; }

  // The positions of the blobs in a reader's set.
  std::set<std::size_t> positions(bool strict) const {
    auto set = indexSetOf(listing(), strict);
    std::set<std::string> ids(set.blobIDs.begin(), set.blobIDs.end());
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      if (!blobs[i].deleted && ids.count(blobs[i].info.id) != 0) out.insert(i);
    }
    return out;
  }

  // The last epoch the chain of range checkpoints from epoch 0 covers, or -1.
  std::int64_t rangeEnd() const {
    std::map<std::int64_t, std::int64_t> ranges;
    for (const IndexBlob& b : blobs) {
      if (!b.deleted && b.name.kind == IndexBlobName::Kind::Range) {
        ranges[b.name.first] = std::max(ranges.count(b.name.first) ? ranges[b.name.first] : -1, b.name.last);
      }
    }
    std::int64_t next = 0;
    for (auto it = ranges.find(0); it != ranges.end(); it = ranges.find(next)) next = it->second + 1;
    return next - 1;
  }

  IndexMap merged(const std::set<std::size_t>& which) const {
    IndexMap m;
    for (std::size_t i : which) mergeInto(m, blobs[i].entries);
    return m;
  }

  std::vector<IndexBlob> blobs;
};

// ---- The maintenance run. ----

class Run {
 public:
  Run(const Context& ctx, Contents& contents, Manifests& manifests, const Repository& repo, Clock& clock,
      const SafetyMargins& margins)
      : ctx_(ctx), contents_(contents), blobs_(contents.blobs()), manifests_(manifests), repo_(repo),
        clock_(clock), margins_(margins) {}

  Result<MaintenanceStats> run() {
    start_ = clock_.now();
    auto stored = readSchedule(ctx_, blobs_, repo_);
    // A schedule that does not decrypt or decode only costs the history of
    // earlier collections, which delays dropping contents: it is replaced.
    if (!stored && isStoreError(stored.error())) return fail(stored.error());
    if (stored && *stored) schedule_ = **stored;
    if (auto st = claimOwner(); !st) return fail(st.error());
    if (auto st = packListing(); !st) return fail(st.error());
    if (auto st = collect(); !st) return fail(st.error().wrap("snapshot garbage collection"));
    if (auto st = rewrite(); !st) return fail(st.error().wrap("rewrite contents"));
    if (auto st = index(); !st) return fail(st.error().wrap("index compaction"));
    if (auto st = deletePacks(); !st) return fail(st.error().wrap("delete unreferenced packs"));
    TimePoint end = clock_.now();
    schedule_.nextFullMaintenance = end + kFullInterval;
    schedule_.nextQuickMaintenance = end + kQuickInterval;
    if (auto st = writeSchedule(ctx_, blobs_, repo_, schedule_); !st) return fail(st.error());
    return stats_;
  }

 private:
  // A repository that names no maintenance owner gets this client.
  Status claimOwner() {
    if (!manifests_.find({{"type", "maintenance"}}).empty()) return {};
    json::Ordered params = json::Ordered::object();
    params["owner"] = kMaintenanceOwner;
    params["quick"] = {{"interval", std::chrono::nanoseconds(kQuickInterval).count()}, {"enabled", true}};
    params["full"] = {{"interval", std::chrono::nanoseconds(kFullInterval).count()}, {"enabled", true}};
    auto id = manifests_.put({{"type", "maintenance"}}, json::write(params));
    if (!id) return fail(id.error());
    if (auto st = manifests_.flush(ctx_); !st) return st;
    return contents_.flush(ctx_);
  }

  Status packListing() {
    packs_.clear();
    for (const char* prefix : {"p", "q"}) {
      auto list = blobs_.list(ctx_, prefix);
      if (!list) return fail(list.error());
      for (const BlobInfo& b : *list) {
        if (isSessionBlob(b.id, "pq")) packs_[b.id] = b;
      }
    }
    return {};
  }

  // Marks the old contents no live snapshot reaches deleted, and live again
  // the deleted ones a snapshot reaches (one saved by a writer that found
  // them live before an earlier run marked them).
  Status collect() {
    auto reached = referencedContents(ctx_, contents_, manifests_);
    if (!reached) return fail(reached.error());
    std::int64_t cutoff = seconds(start_) - secondsOf(margins_.minCollectAge);
    for (const IndexEntry& e : contents_.entries()) {
      bool used = reached->count(e.id) != 0;
      if (e.deleted && used && packs_.count(e.packBlobID) != 0) {
        if (auto st = contents_.undelete(ctx_, e.id); !st) return st;
        ++stats_.contentsUndeleted;
      } else if (!e.deleted && !used && e.id.prefix != 'm' && e.timestamp <= cutoff) {
        // Live manifest batches are the manifest store itself.
        if (auto st = contents_.markDeleted(ctx_, e.id); !st) return st;
        ++stats_.contentsMarked;
      }
    }
    if (auto st = contents_.flush(ctx_); !st) return st;
    record(schedule_, kTaskCollect, start_, clock_.now());
    return {};
  }

  // Moves the live contents out of packs whose stored contents are mostly
  // dead, so those packs can go once nothing names them.
  Status rewrite() {
    struct Use {
      std::int64_t live = 0, dead = 0, youngest = 0;
      std::vector<ContentID> ids;
    };
    std::map<std::string, Use> use;
    for (const IndexEntry& e : contents_.entries()) {
      Use& u = use[e.packBlobID];
      if (e.deleted) {
        u.dead += e.packedLength;
      } else {
        u.live += e.packedLength;
        u.youngest = std::max(u.youngest, e.timestamp);
        u.ids.push_back(e.id);
      }
    }
    std::int64_t cutoff = seconds(start_) - secondsOf(margins_.minRewriteAge);
    int rewritten = 0;
    for (const auto& [pack, u] : use) {
      if (u.live == 0 || u.dead <= u.live || u.youngest > cutoff || packs_.count(pack) == 0) continue;
      for (const ContentID& id : u.ids) {
        if (auto st = contents_.rewrite(ctx_, id); !st) return st;
        ++rewritten;
      }
    }
    if (rewritten == 0) return {};
    if (auto st = contents_.flush(ctx_); !st) return st;
    stats_.contentsRewritten += rewritten;
    record(schedule_, kTaskRewrite, start_, clock_.now());
    return {};
  }

  // The time before which a deleted content may be dropped: the start of
  // the latest earlier collection at least the collection interval before
  // this one (so two collections that far apart both found it
  // unreferenced), less the extra margin, and never after a session still
  // running began. Nothing may be dropped without such a collection.
  std::optional<std::int64_t> dropBefore(const std::vector<BlobInfo>& markers) const {
    std::optional<TimePoint> earlier;
    if (auto it = schedule_.runs.find(kTaskCollect); it != schedule_.runs.end()) {
      for (const MaintenanceRun& r : it->second) {
        if (r.success && r.start <= start_ - margins_.collectInterval && (!earlier || r.start > *earlier)) {
          earlier = r.start;
        }
      }
    }
    if (!earlier) return std::nullopt;
    TimePoint limit = *earlier - margins_.dropExtraMargin;
    for (const BlobInfo& m : markers) {
      if (m.modified > start_ - margins_.abandonedSessionAge) limit = std::min(limit, m.modified - margins_.dropExtraMargin);
    }
    return seconds(limit);
  }

  Result<std::string> writeIndex(IndexTable& t, const std::string& prefix, const std::vector<IndexEntry>& entries) {
    auto encoded = encodeIndex(entries);
    if (!encoded) return fail(encoded.error());
    auto sid = newSessionID(secureRandom(), clock_.now());
    if (!sid) return fail(sid.error());
    auto id = contents_.writeBlob(ctx_, prefix, *encoded, *sid + "-c1");
    if (!id) return fail(id.error());
    auto name = parseIndexBlobName(*id);
    t.blobs.push_back(IndexBlob{{*id, static_cast<std::int64_t>(encoded->size()), clock_.now()}, *name, entries, false});
    ++stats_.indexBlobsWritten;
    return id;
  }

  Status index() {
    auto table = IndexTable::read(ctx_, contents_);
    if (!table) return fail(table.error());
    IndexTable& t = *table;
    const EpochParameters& ep = repo_.parameters.epochParameters;
    std::int64_t epoch = t.writeEpoch();

    // The write epoch advances once its uncompacted blobs span the minimum
    // epoch duration and are many or large enough.
    std::int64_t count = 0, size = 0;
    std::optional<TimePoint> oldest, newest;
    for (const IndexBlob& b : t.blobs) {
      if (b.name.kind != IndexBlobName::Kind::Uncompacted || b.name.first != epoch) continue;
      ++count;
      size += b.info.size;
      if (!oldest || b.info.modified < *oldest) oldest = b.info.modified;
      if (!newest || b.info.modified > *newest) newest = b.info.modified;
    }
    bool advance = ep.Enabled && oldest && *newest - *oldest >= std::chrono::nanoseconds(ep.MinEpochDuration) &&
                   (count >= ep.EpochAdvanceOnCountThreshold || size >= ep.EpochAdvanceOnTotalSizeBytesThreshold);

    // Every epoch that lies (or is about to lie) two below the write epoch
    // is read from its compacted set alone: that set must hold all its
    // uncompacted entries before the marker moves the epoch on.
    std::int64_t settled = epoch + (advance ? 1 : 0) - 2;
    for (std::int64_t e = t.rangeEnd() + 1; e <= settled; ++e) {
      std::set<std::size_t> xn, xs;
      for (std::size_t i = 0; i < t.blobs.size(); ++i) {
        const IndexBlob& b = t.blobs[i];
        if (b.deleted || b.name.first != e) continue;
        if (b.name.kind == IndexBlobName::Kind::Uncompacted) xn.insert(i);
        if (b.name.kind == IndexBlobName::Kind::Compacted) xs.insert(i);
      }
      if (xn.empty()) continue;
      IndexMap have = t.merged(xs);
      IndexMap want = have;
      bool missing = false;
      for (std::size_t i : xn) {
        for (const IndexEntry& entry : t.blobs[i].entries) {
          auto it = have.find(entry.id);
          if (it == have.end() || !covers(it->second, entry)) missing = true;
        }
        mergeInto(want, t.blobs[i].entries);
      }
      if (!missing) continue;
      std::vector<IndexEntry> all;
      for (auto& [id, entry] : want) all.push_back(entry);
      if (auto w = writeIndex(t, "xs" + std::to_string(e) + "_", all); !w) return fail(w.error());
    }
    if (advance) {
      std::string marker = "xe" + std::to_string(epoch + 1);
      if (auto st = blobs_.put(ctx_, marker, "epoch-marker"); !st) return st;
      t.blobs.push_back(IndexBlob{{marker, 12, clock_.now()}, *parseIndexBlobName(marker), {}, false});
      ++epoch;
      stats_.epochAdvanced = true;
    }

    // One compacted blob in the write epoch holds every content's winning
    // entry, less the deleted contents that may be dropped: those whose
    // every entry anywhere is deleted, so no older live one comes back.
    auto markers = blobs_.list(ctx_, "s");
    if (!markers) return fail(markers.error());
    auto before = dropBefore(*markers);
    std::set<std::size_t> lenient = t.positions(false);
    IndexMap merged = t.merged(lenient);
    std::set<ContentID> liveSomewhere;
    for (const IndexBlob& b : t.blobs) {
      for (const IndexEntry& e : b.entries) {
        if (!e.deleted) liveSomewhere.insert(e.id);
      }
    }
    std::vector<IndexEntry> kept;
    int dropped = 0;
    for (auto& [id, e] : merged) {
      if (e.deleted && before && e.timestamp < *before && liveSomewhere.count(id) == 0) {
        ++dropped;
        continue;
      }
      kept.push_back(e);
    }
    bool written = std::any_of(lenient.begin(), lenient.end(), [&](std::size_t i) { return t.blobs[i].entries == kept; });
    if (!written && (lenient.size() > 1 || dropped > 0)) {
      if (auto w = writeIndex(t, "xn" + std::to_string(epoch) + "_", kept); !w) return fail(w.error());
      stats_.contentsDropped += dropped;
    }
    if (auto st = cleanUpIndex(t); !st) return st;
    record(schedule_, kTaskIndex, start_, clock_.now());
    table_ = std::move(t);
    return {};
  }

  // Deletes the index blobs whose every entry a reader finds as well (or
  // better) in blobs that stay, each of them older than the clean-up margin
  // so a reader whose listing lags still finds them, or whose content is
  // dead with the blob and without it (so no live entry that a deleted one
  // hides comes back). Blobs no reader merges go first, then the oldest; a
  // compacted set goes only after the blobs it hides.
  Status cleanUpIndex(IndexTable& t) {
    Duration margin = margins_.listingLagProtection
                          ? Duration(std::chrono::nanoseconds(repo_.parameters.epochParameters.CleanupSafetyMargin))
                          : Duration::zero();
    TimePoint old = clock_.now() - margin;
    std::int64_t epoch = t.writeEpoch();
    std::set<std::size_t> strict = t.positions(true), lenient = t.positions(false);
    // Where each content's entries are; a content sits in few blobs.
    std::map<ContentID, std::vector<std::pair<std::size_t, const IndexEntry*>>> where;
    for (std::size_t i = 0; i < t.blobs.size(); ++i) {
      for (const IndexEntry& e : t.blobs[i].entries) where[e.id].push_back({i, &e});
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < t.blobs.size(); ++i) {
      const IndexBlob& b = t.blobs[i];
      using Kind = IndexBlobName::Kind;
      if ((b.name.kind == Kind::Uncompacted || b.name.kind == Kind::Compacted) && b.info.modified <= old) {
        order.push_back(i);
      }
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      bool va = lenient.count(a) != 0, vb = lenient.count(b) != 0;
      if (va != vb) return !va;
      return t.blobs[a].info.modified < t.blobs[b].info.modified;
    });
    int deleted = 0;
    for (std::size_t i : order) {
      IndexBlob& b = t.blobs[i];
      if (b.name.kind == IndexBlobName::Kind::Compacted && b.name.first <= epoch - 2) {
        bool hides = std::any_of(t.blobs.begin(), t.blobs.end(), [&](const IndexBlob& o) {
          return !o.deleted && o.name.kind == IndexBlobName::Kind::Uncompacted && o.name.first == b.name.first;
        });
        if (hides) continue;
      }
      bool safe = true;
      for (const IndexEntry& e : b.entries) {
        // Either a blob that stays, old enough for every reader to list it,
        // holds this entry or a better one; or the content is dead (absent
        // or deleted) for readers with and without this blob.
        bool covered = false;
        std::optional<IndexEntry> with, without;
        for (const auto& [j, o] : where[e.id]) {
          if (t.blobs[j].deleted) continue;
          if (lenient.count(j) != 0) {
            if (!with || supersedes(*o, *with)) with = *o;
            if (j != i && (!without || supersedes(*o, *without))) without = *o;
          }
          if (j != i && strict.count(j) != 0 && t.blobs[j].info.modified <= old && covers(*o, e)) covered = true;
        }
        bool dead = (!with || with->deleted) && (!without || without->deleted);
        if (!covered && !dead) {
          safe = false;
          break;
        }
      }
      if (!safe) continue;
      if (auto st = blobs_.remove(ctx_, b.info.id); !st) return st;
      b.deleted = true;
      ++deleted;
      ++stats_.indexBlobsDeleted;
    }
    if (deleted == 0) return {};
    // Readers learn that index blobs written before this time may be gone.
    std::string watermark = "xw" + std::to_string(seconds(old));
    if (auto st = blobs_.put(ctx_, watermark, "deletion-watermark"); !st) return st;
    for (IndexBlob& b : t.blobs) {
      if (!b.deleted && b.name.kind == IndexBlobName::Kind::Watermark && b.info.id != watermark) {
        if (auto st = blobs_.remove(ctx_, b.info.id); !st) return st;
        b.deleted = true;
      }
    }
    return {};
  }

  // Deletes the packs that no index blob names (live, deleted or
  // superseded), that are old enough, and whose session is not running;
  // then the markers of abandoned sessions.
  Status deletePacks() {
    if (auto st = packListing(); !st) return st;
    auto markers = blobs_.list(ctx_, "s");
    if (!markers) return fail(markers.error());
    std::set<std::string> running;
    std::vector<std::string> abandoned;
    for (const BlobInfo& m : *markers) {
      if (!isSessionBlob(m.id, "s")) continue;
      if (m.modified > start_ - margins_.abandonedSessionAge) {
        running.insert(sessionOf(m.id));
      } else {
        abandoned.push_back(m.id);
      }
    }
    std::set<std::string> named;
    for (const IndexBlob& b : table_.blobs) {
      if (b.deleted) continue;
      for (const IndexEntry& e : b.entries) named.insert(e.packBlobID);
    }
    std::optional<TimePoint> lastRewrite;
    if (auto it = schedule_.runs.find(kTaskRewrite); it != schedule_.runs.end()) {
      for (const MaintenanceRun& r : it->second) {
        if (!lastRewrite || r.end > *lastRewrite) lastRewrite = r.end;
      }
    }
    bool settled = !lastRewrite || clock_.now() - *lastRewrite >= margins_.rewriteToDeleteDelay;
    if (settled) {
      for (const auto& [id, b] : packs_) {
        if (named.count(id) != 0 || running.count(sessionOf(id)) != 0) continue;
        if (b.modified > start_ - margins_.minPackAge) continue;
        if (auto st = blobs_.remove(ctx_, id); !st) return st;
        ++stats_.packsDeleted;
      }
      record(schedule_, kTaskDeletePacks, start_, clock_.now());
    }
    for (const std::string& m : abandoned) {
      if (auto st = blobs_.remove(ctx_, m); !st) return st;
      ++stats_.sessionsAbandoned;
    }
    return {};
  }

  const Context& ctx_;
  Contents& contents_;
  Blobs& blobs_;
  Manifests& manifests_;
  const Repository& repo_;
  Clock& clock_;
  SafetyMargins margins_;
  TimePoint start_;
  MaintenanceSchedule schedule_;
  MaintenanceStats stats_;
  std::map<std::string, BlobInfo> packs_;
  IndexTable table_;
};

Result<TimePoint> timeField(const json::Value& v, const char* key) {
  if (!v.contains(key)) return TimePoint();
  if (!v[key].is_string()) return fail(errorf("invalid maintenance schedule: {}", key));
  return gotext::parseRFC3339(v[key].get<std::string>());
}

}  // namespace

std::string encodeSchedule(const MaintenanceSchedule& s) {
  std::string out = "{\"nextFullMaintenance\":";
  json::appendString(out, gotext::formatRFC3339Nano(s.nextFullMaintenance));
  out += ",\"nextQuickMaintenance\":";
  json::appendString(out, gotext::formatRFC3339Nano(s.nextQuickMaintenance));
  out += ",\"runs\":{";
  bool firstTask = true;
  for (const auto& [task, runs] : s.runs) {
    if (!firstTask) out += ',';
    firstTask = false;
    json::appendString(out, task);
    out += ":[";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const MaintenanceRun& r = runs[i];
      if (i > 0) out += ',';
      out += "{\"start\":";
      json::appendString(out, gotext::formatRFC3339Nano(r.start));
      out += ",\"end\":";
      json::appendString(out, gotext::formatRFC3339Nano(r.end));
      if (r.success) out += ",\"success\":true";
      if (!r.error.empty()) out += ",\"error\":", json::appendString(out, r.error);
      if (!r.extraJSON.empty()) out += ",\"extra\":" + r.extraJSON;
      out += '}';
    }
    out += ']';
  }
  out += "}}";
  return out;
}

Result<MaintenanceSchedule> decodeSchedule(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(newError("invalid maintenance schedule"));
  MaintenanceSchedule s;
  auto full = timeField(*v, "nextFullMaintenance");
  auto quick = full ? timeField(*v, "nextQuickMaintenance") : full;
  if (!quick) return fail(quick.error());
  s.nextFullMaintenance = *full;
  s.nextQuickMaintenance = *quick;
  if (v->contains("runs") && (*v)["runs"].is_object()) {
    for (const auto& [task, runs] : (*v)["runs"].items()) {
      if (!runs.is_array()) return fail(newError("invalid maintenance schedule: runs"));
      for (const json::Value& r : runs) {
        if (!r.is_object()) return fail(newError("invalid maintenance schedule: runs"));
        MaintenanceRun run;
        auto start = timeField(r, "start");
        auto end = start ? timeField(r, "end") : start;
        if (!end) return fail(end.error());
        run.start = *start;
        run.end = *end;
        run.success = r.contains("success") && r["success"].is_boolean() && r["success"].get<bool>();
        if (r.contains("error") && r["error"].is_string()) run.error = r["error"].get<std::string>();
        if (r.contains("extra")) run.extraJSON = json::write(r["extra"]);
        s.runs[task].push_back(std::move(run));
      }
    }
  }
  return s;
}

Result<std::optional<MaintenanceSchedule>> readSchedule(const Context& ctx, Blobs& blobs, const Repository& repo) {
  auto stored = blobs.get(ctx, kMaintenanceBlobID);
  if (!stored) {
    if (stored.error().is(ErrBlobNotFound())) return std::optional<MaintenanceSchedule>();
    return fail(stored.error());
  }
  auto key = repo.keys.derive(kSchedulePurpose, 32);
  if (!key) return fail(key.error());
  auto plain = openGCM(*key, *stored, kScheduleAAD);
  if (!plain) return fail(plain.error().wrap("unable to decrypt maintenance schedule"));
  auto s = decodeSchedule(*plain);
  if (!s) return fail(s.error());
  return std::optional<MaintenanceSchedule>(std::move(*s));
}

Status writeSchedule(const Context& ctx, Blobs& blobs, const Repository& repo, const MaintenanceSchedule& s,
                     const RandomSource& random) {
  auto key = repo.keys.derive(kSchedulePurpose, 32);
  if (!key) return fail(key.error());
  auto sealed = sealGCM(*key, encodeSchedule(s), kScheduleAAD, random);
  if (!sealed) return fail(sealed.error());
  return blobs.put(ctx, kMaintenanceBlobID, *sealed);
}

Result<std::set<ContentID>> referencedContents(const Context& ctx, Contents& contents, const Manifests& manifests) {
  Reach reach(ctx, contents);
  for (const ManifestEntry& m : manifests.find({{"type", "snapshot"}})) {
    auto snap = decodeSnapshotManifest(m.data);
    if (!snap) return fail(snap.error().wrap(fmt::format("snapshot {}", m.id)));
    Status st = snap->rootEntry.type == 'd' ? reach.directory(snap->rootEntry.obj) : reach.object(snap->rootEntry.obj);
    if (!st) return fail(st.error().wrap(fmt::format("snapshot {}", m.id)));
  }
  return std::move(reach.found);
}

Result<MaintenanceStats> fullMaintenance(const Context& ctx, Contents& contents, Manifests& manifests,
                                         const Repository& repo, Clock& clock, const SafetyMargins& margins) {
  return Run(ctx, contents, manifests, repo, clock, margins).run();
}

}  // namespace kelvo::snapshot::quarnel
