// Objects above contents: the content-defined splitter, object IDs, lists
// of chunks, directory listings, the manifest store and snapshot manifests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/snapshot/quarnel/contents.h"

namespace kelvo::snapshot::quarnel {

// "DYNAMIC-4M-BUZHASH": a 32-bit Buzhash over the last 64 bytes, reset at
// every chunk; chunks of 2097152 to 8388608 bytes end after a byte where the
// low 22 bits of the hash are zero. The byte table is fixed forever: it
// decides where chunks end and so what deduplicates across saves.
class Splitter {
 public:
  static constexpr std::size_t kMin = 2097152;
  static constexpr std::size_t kMax = 8388608;
  static constexpr std::uint32_t kMask = 0x3fffff;
  static constexpr std::size_t kWindow = 64;

  // The length of data's first chunk when it ends within data, else 0
  // (the caller feeds more, or ends the object). Keeps its state across
  // calls for one chunk; reset() starts the next one.
  std::size_t next(std::string_view data);
  void reset();

  // Appends every end e in (from, data.size()] with e >= kWindow after
  // which a chunk may be cut: the hash of data[e - kWindow, e) has its low
  // bits zero. Wherever a cut is tested the window holds only bytes of its
  // own chunk, so the boundaries of a file can be found block by block, in
  // any order, from each block and the kWindow bytes before it.
  static void boundaries(std::string_view data, std::size_t from, std::vector<std::uint32_t>& out);

 private:
  std::uint32_t h_ = 0;
  std::size_t count_ = 0;  // bytes of the current chunk seen so far
  unsigned char window_[kWindow] = {};
};

// The chunk ends of a file from its boundaries, given in ascending order:
// a chunk ends at the first boundary at least kMin past its start, or
// kMax past it; the last one at the end of the file.
class Cuts {
 public:
  // Takes the boundaries up to upto (every one not given before, in order)
  // and appends the chunk ends they decide.
  void advance(std::span<const std::uint64_t> ends, std::uint64_t upto, std::vector<std::uint64_t>& out);
  // Where the chunk being found starts.
  std::uint64_t start() const { return start_; }

 private:
  std::uint64_t start_ = 0;
};

struct ObjectID {
  int indirection = 0;
  bool compressed = false;  // "Z": compressed at object level (read only)
  std::optional<ContentID> content;  // empty: the empty object
  std::string text() const;
};
Result<ObjectID> parseObjectID(std::string_view text);

// One chunk of an object: where it lies in the object and its content.
struct ChunkRef {
  std::int64_t start = 0, length = 0;
  std::string id;
};

// The ID of an object made of chunks, in order: "" for none, the chunk's ID
// for one, else "I" and the ID of their list, written as an object with
// prefix (or "x" when there is none).
Result<std::string> objectOfChunks(const Context& ctx, Contents& contents, const std::vector<ChunkRef>& chunks,
                                   char prefix, std::uint32_t listCompressor);

// Writes one object: bytes through the splitter, each chunk a content.
class ObjectWriter {
 public:
  ObjectWriter(Contents& contents, char prefix, std::uint32_t compressor, std::uint32_t listCompressor);
  Status write(const Context& ctx, std::string_view data);
  // Writes last as the object's final bytes, then returns the object's ID:
  // "" for no bytes, the chunk's ID for one chunk, else "I" and the ID of
  // its list of chunks.
  Result<std::string> finish(const Context& ctx, std::string_view last = {});

 private:
  Status feed(const Context& ctx, std::string_view data, bool last);
  Status emit(const Context& ctx, std::string_view chunk);
  Contents& contents_;
  char prefix_;
  std::uint32_t compressor_, listCompressor_;
  Splitter splitter_;
  Bytes buffer_;  // the start of a chunk that spans writes
  std::int64_t offset_ = 0;
  std::vector<ChunkRef> chunks_;
};

// Writes data as one object and returns its ID.
Result<std::string> writeObject(const Context& ctx, Contents& contents, std::string_view data, char prefix,
                                std::uint32_t compressor, std::uint32_t listCompressor);
Result<Bytes> readObject(const Context& ctx, Contents& contents, std::string_view id);
// The object IDs of a list of chunks, in order; "invalid indirect object"
// when text is not one.
Result<std::vector<std::string>> indirectEntries(std::string_view text);

// One entry of a directory listing. Times are nanoseconds since 1970.
struct DirSummary {
  std::int64_t size = 0, files = 0, symlinks = 0, dirs = 0;
  std::int64_t maxTime = 0;
  std::string incomplete;
  std::int64_t numFailed = 0, numIgnoredErrors = 0;
  std::vector<std::pair<std::string, std::string>> errors;  // path, error
};

struct DirEntry {
  std::string name;
  char type = 0;        // 'd', 'f', 's'
  std::uint32_t mode = 0;  // 0777 bits with kModeSetuid/kModeSetgid/kModeSticky
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t uid = 0, gid = 0;
  std::string obj;
  std::optional<DirSummary> summ;
};

inline constexpr std::uint32_t kModeSetuid = 0x800000;
inline constexpr std::uint32_t kModeSetgid = 0x400000;
inline constexpr std::uint32_t kModeSticky = 0x100000;

// The listing's JSON, entries ordered directories first, then by name in
// byte order; identical input gives identical bytes, so an unchanged
// directory is an unchanged content.
std::string encodeDirectory(std::vector<DirEntry> entries, const DirSummary& summary);
// Decodes a listing and checks every name before it can reach a file
// system: empty, ".", "..", names with "/" or NUL, and duplicates fail.
// So do a time outside 1677-09-21 to 2262-04-11 ("time \"T\" out of
// range") and a text field that holds another type ("name is not a string").
Result<std::pair<std::vector<DirEntry>, DirSummary>> decodeDirectory(std::string_view text);
Result<std::pair<std::vector<DirEntry>, DirSummary>> readDirectory(const Context& ctx, Contents& contents,
                                                                  std::string_view id);

// One record of the manifest store.
struct ManifestEntry {
  std::string id;
  std::map<std::string, std::string> labels;
  std::int64_t modified = 0;  // nanoseconds since 1970
  bool deleted = false;
  std::string data;  // the stored JSON value as text; "null" for a deletion
  std::string raw;   // the record as read, written back verbatim; empty for new ones
};

// The entries of one batch of the manifest store (its JSON text once
// unzipped), in the batch's order. Fails with "invalid manifest batch" when
// the text is not an object with an "entries" list, else with the fault of
// the first entry that does not read.
Result<std::vector<ManifestEntry>> decodeManifestBatch(std::string_view text);

class Manifests {
 public:
  // Loads every live manifest batch. A connection that may write merges 16
  // or more batches into one and flushes the change at once.
  static Result<std::unique_ptr<Manifests>> load(const Context& ctx, Contents& contents, Clock& clock,
                                                 bool mayWrite, RandomSource random = secureRandom());
  Result<std::string> put(const std::map<std::string, std::string>& labels, const std::string& data);
  // Records the deletion of an existing ID; an unknown ID is no change.
  void remove(const std::string& id);
  std::optional<ManifestEntry> get(const std::string& id) const;
  // The live entries whose labels include all of labels.
  std::vector<ManifestEntry> find(const std::map<std::string, std::string>& labels) const;
  // Writes the pending entries as one batch (the caller flushes contents).
  Status flush(const Context& ctx);

 private:
  Manifests(Contents& contents, Clock& clock, RandomSource random)
      : contents_(contents), clock_(clock), random_(std::move(random)) {}
  Result<ContentID> writeBatch(const Context& ctx, const std::vector<const ManifestEntry*>& entries);
  Contents& contents_;
  Clock& clock_;
  RandomSource random_;
  std::map<std::string, ManifestEntry> committed_;
  std::map<std::string, ManifestEntry> pending_;
};

// gzip at the default level, and its reader.
Result<Bytes> gzipBytes(std::string_view data);
Result<Bytes> gunzipBytes(std::string_view data);

// A snapshot manifest as the client writes it.
struct SnapshotManifest {
  std::string host = "kelvo", userName = "snapshot", path = "/state";
  std::int64_t startTime = 0;  // nanoseconds; endTime is the same
  std::map<std::string, std::int64_t> stats;  // written in the fixed key order, 0 when absent
  DirEntry rootEntry;  // named "."
};
std::string encodeSnapshotManifest(const SnapshotManifest& m);
// Fails with "invalid snapshot manifest: CAUSE" on the faults a listing's
// decoder refuses, in its fields and its root entry.
Result<SnapshotManifest> decodeSnapshotManifest(std::string_view data);
// Stores m under the snapshot labels and returns the new snapshot ID.
Result<std::string> saveSnapshot(Manifests& manifests, const SnapshotManifest& m);

}  // namespace kelvo::snapshot::quarnel
