// Contents: byte strings named by their keyed hash, compressed and sealed
// one by one, appended to pack blobs with a trailing local index, and
// recorded in index blobs at every flush of a write session.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/snapshot/quarnel/blobs.h"
#include "internal/snapshot/quarnel/format.h"
#include "internal/snapshot/quarnel/index.h"

namespace kelvo::snapshot::quarnel {

// The pack's trailing postamble and the local index it locates: what a
// reader recovers an index from. Fails on a bad length, CRC or version.
struct Postamble {
  Bytes iv;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
Result<Postamble> readPostamble(std::string_view pack);
Bytes encodePostamble(const Postamble& p);
void appendUvarint(Bytes& out, std::uint64_t v);

// A new write session's ID: "s", 16 hex digits of random bytes, then the
// number of whole 30-day periods since 2000 in hex.
Result<std::string> newSessionID(const RandomSource& random, TimePoint start);

// The lock of a save's writers, each of which holds it for a moment per
// content: one that finds it taken tries again for a little while before
// it sleeps, since putting a thread to sleep and waking it costs many times
// what is done under the lock.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int kTries = 100;
  std::mutex mu_;
};

class Contents {
 public:
  // Loads the committed index of repo from its current index blobs.
  static Result<std::unique_ptr<Contents>> open(const Context& ctx, Blobs& blobs, const Repository& repo,
                                                Clock& clock, RandomSource random = secureRandom());

  // The ID of data with prefix (0 for none); writes it unless the index
  // has it live. compressor is a header ID, or kHeaderNone.
  Result<ContentID> write(const Context& ctx, std::string_view data, char prefix, std::uint32_t compressor);
  // write() of parts joined, without joining them: a large file's chunk as
  // the blocks it was read in.
  Result<ContentID> write(const Context& ctx, std::span<const std::string_view> parts, char prefix,
                          std::uint32_t compressor);
  // write() of each of data, for writers of many small contents: the lock
  // of the writers is taken twice for all of them instead of for each.
  Result<std::vector<ContentID>> writeAll(const Context& ctx, std::span<const std::string_view> data, char prefix,
                                          std::uint32_t compressor);
  Result<Bytes> read(const Context& ctx, const ContentID& id);
  // The content of entry e from its stored bytes (the packed length at its
  // offset in its pack), for readers that fetch several contents at once.
  Result<Bytes> decode(const IndexEntry& e, std::string_view stored) const;
  // The entry of id, pending or committed, deleted ones included.
  std::optional<IndexEntry> info(const ContentID& id) const;
  // The live entries whose ID has prefix (0 for none).
  std::vector<IndexEntry> live(char prefix) const;
  // Records id as deleted in this session's index.
  Status markDeleted(const Context& ctx, const ContentID& id);
  // Records a deleted id as live again where it lies; an unknown or live
  // id is no change.
  Status undelete(const Context& ctx, const ContentID& id);
  // Stores a live content again in a pack of this session, with the
  // compression it had, so its old pack no longer holds it.
  Status rewrite(const Context& ctx, const ContentID& id);
  // Every content's entry, pending over committed, deleted ones included.
  std::vector<IndexEntry> entries() const;
  // The epoch this connection's flushes write their index blobs into.
  std::int64_t writeEpoch() const { return writeEpoch_; }
  // Writes the pending packs and index and commits the session.
  Status flush(const Context& ctx);

  // The content hash (16 bytes) of data.
  Bytes hash(std::string_view data) const;
  Bytes hash(std::span<const std::string_view> parts) const;
  // Blob encryption: stores plaintext under prefix, its hash in hex and
  // "-" suffix (when not empty); returns the blob ID.
  Result<std::string> writeBlob(const Context& ctx, const std::string& prefix, std::string_view plaintext,
                                const std::string& suffix);
  Result<Bytes> decryptBlob(const std::string& id, std::string_view stored) const;
  // The entries of a pack's local index.
  Result<std::vector<IndexEntry>> localIndex(std::string_view pack) const;

  const std::string& sessionID() const { return sessionID_; }
  Blobs& blobs() const { return blobs_; }

 private:
  Contents(Blobs& blobs, const Repository& repo, Clock& clock, RandomSource random);
  // A pack being filled: writers take room in it under the lock and seal
  // their contents into that room without it, so a content is written
  // once, where it is stored.
  struct Pack {
    std::string blobID;
    std::unique_ptr<char[]> bytes;
    std::size_t room = 0, size = 0;  // of bytes; size is taken
    std::vector<IndexEntry> entries;
    int sealing = 0;      // writers filling their room now
    bool closed = false;  // full: takes no more contents
    std::string_view view() const { return {bytes.get(), size}; }
  };
  Result<Bytes> seal(std::string_view iv, std::string_view payload) const;
  Result<Bytes> unseal(std::string_view iv, std::string_view stored) const;
  Status startSessionLocked(const Context& ctx);
  Status setDeleted(const Context& ctx, const ContentID& id, bool deleted);
  // Content hashes are uniformly random: their first bytes are a hash.
  struct IDHash {
    std::size_t operator()(const ContentID& id) const;
  };
  using Pending = std::unordered_map<ContentID, IndexEntry, IDHash>;
  // A content to be stored: its stored form's size, and, for writers of
  // many, where that lies sealed in their scratch space.
  struct Prepared {
    ContentID id;
    std::optional<IndexEntry> previous;  // when stored again
    std::size_t at = 0, size = 0;        // of its stored form in the scratch space
    Pending::node_type entry;            // for the pending index
    IndexEntry local;                    // for the pack's own index
  };
  // The room a content takes in a pack; no pack when the index has it.
  struct Slot {
    std::shared_ptr<Pack> pack;
    std::size_t at = 0;
  };
  Status checkWrite(char prefix, std::uint32_t compressor) const;
  // The payload of data (size bytes in parts): its header and compressed
  // frame in scratch after at and room for the nonce when shorter, else
  // data's own parts.
  Status compress(std::span<const std::string_view> data, std::size_t size, std::uint32_t compressor, Bytes& scratch,
                  std::size_t at, const ContentID& id, std::vector<std::string_view>& payload,
                  std::uint32_t& header) const;
  // p's entries, for a stored form of p.size bytes.
  void entryFor(Prepared& p, std::size_t original, std::uint32_t header) const;
  // Compresses and seals data for p.id into scratch from at on.
  Status prepare(std::string_view data, std::uint32_t compressor, Bytes& scratch, std::size_t at,
                 Prepared& p) const;
  // Room for p in a pack, unless the index has it live (or, again,
  // changed); waits while the same content is being sealed elsewhere.
  Result<Slot> reserveLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p, bool again,
                             TimePoint now);
  // Indexes p once its room is filled (drops it when not) and stores its
  // pack when that is closed and p was the last being sealed into it.
  Status completeLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p, Slot& slot,
                        bool filled);
  // Stores a closed pack no writer fills any more, without the lock.
  Status finishClosedLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, std::shared_ptr<Pack> pack);
  // Adds p, sealed in scratch, to a pack.
  Status addLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, Prepared& p, const Bytes& scratch,
                   bool again, TimePoint now);
  // Flushes when the last flush is kFlushInterval old.
  Status flushDueLocked(const Context& ctx, std::unique_lock<BriefMutex>& lock, TimePoint now);
  // Waits until no pack is being sealed into or stored; writers wait meanwhile.
  void drainLocked(std::unique_lock<BriefMutex>& lock);
  Result<ContentID> store(const Context& ctx, std::span<const std::string_view> data, char prefix,
                          std::uint32_t compressor, bool again);
  // Pads, indexes and stores pack; touches nothing the lock guards.
  Status finishPack(const Context& ctx, Pack& pack) const;
  Status flushLocked(const Context& ctx);
  // Keeps a stored pack, emptied, for a next one (a few at most): its data
  // and its entries are in memory already, and memory a writer touches
  // first under the lock costs every writer the time of its page faults.
  void keepPack(std::shared_ptr<Pack> pack);
  // The entry of id, pending over committed, or null; valid while the lock
  // is held and the maps are unchanged.
  const IndexEntry* findLocked(const ContentID& id) const;
  // Write time at in seconds, but past previous's.
  std::int64_t timestampFor(const std::optional<IndexEntry>& previous, TimePoint at);

  Blobs& blobs_;
  const Repository& repo_;
  Clock& clock_;
  RandomSource random_;
  Blake2bKeyed hasher_;
  Bytes contentKey_;
  std::int64_t writeEpoch_ = 0;

  mutable BriefMutex mu_;
  IndexMap committed_;
  // This session's entries: looked up and added once or twice per content
  // under the lock every writer takes, so by hash, not by order.
  Pending pending_;
  std::map<char, std::shared_ptr<Pack>> packs_;  // 'p' and 'q'
  // Closed packs, still being sealed into or being stored, by blob ID;
  // readable until they are stored.
  std::map<std::string, std::shared_ptr<Pack>> uploading_;
  std::condition_variable_any uploadsDone_;
  // Contents being sealed into their room without the lock.
  std::unordered_set<ContentID, IDHash> sealing_;
  int draining_ = 0;  // flushes waiting for the packs to be done
  // Stored packs, emptied, used again: packs are few but large.
  std::vector<std::shared_ptr<Pack>> spare_;
  std::string sessionID_;
  std::vector<std::string> markers_;
  TimePoint sessionStart_;
  TimePoint lastFlush_;
};

}  // namespace kelvo::snapshot::quarnel
