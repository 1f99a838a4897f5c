// The snapshotter's engine, private to the package: the worker pool, the
// uploader that turns a tree into listings and objects, and the restorer
// that writes a snapshot back out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/snapshot/quarnel/objects.h"
#include "internal/snapshot/quarnel/snapshotter.h"

namespace kelvo::snapshot::quarnel {

// Runs tasks on n threads. The first failure is kept and the tasks queued
// after it are dropped; wait() returns it once every running task is done.
class WorkPool {
 public:
  explicit WorkPool(int n);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void submit(std::function<Status()> task);
  // Runs task before the tasks of submit() still queued, after those of
  // submitFirst(): for short tasks that others wait for.
  void submitFirst(std::function<Status()> task);
  Status wait();
  // True once a task failed.
  bool failed() const;

 private:
  void loop();
  mutable std::mutex mu_;
  std::condition_variable_any more_, idle_;
  std::deque<std::function<Status()>> urgent_, queue_;  // urgent_ from submitFirst()
  int running_ = 0;
  std::optional<Error> first_;
  bool ending_ = false;
  std::vector<std::jthread> threads_;
};

struct UploadStats {
  std::int64_t totalSize = 0, excludedTotalSize = 0, fileCount = 0, cachedFiles = 0, nonCachedFiles = 0,
               dirCount = 0, excludedFileCount = 0, excludedDirCount = 0, errorCount = 0;
  std::map<std::string, std::int64_t> asMap() const;
};

// The chunk boundaries of the first blocks of large files, found before
// their upload: finding them needs no key, so they are looked for while
// the repository's keys are derived.
class Prescan {
 public:
  // One block of a file as the upload reads it, and its boundaries.
  struct Scanned {
    std::size_t size = 0;
    std::vector<std::uint32_t> ends;
  };
  // Reads the large files of tree in the order the upload stores them and
  // finds their boundaries on workers threads, until stop() (asked between
  // blocks) says to or every large file is done.
  void run(const Context& ctx, const rootdir::Root& root, const node& tree, int workers,
           const std::function<bool()>& stop);
  // The blocks of file n scanned from its start, in order; null for none.
  const std::deque<Scanned>* of(const node* n) const;

 private:
  std::unordered_map<const node*, std::deque<Scanned>> files_;
};

// The directory listings one operation reads, each read once, by object
// ID. Safe for concurrent use.
class Listings {
 public:
  explicit Listings(Contents& contents) : contents_(contents) {}
  Result<std::shared_ptr<const std::vector<DirEntry>>> get(const Context& ctx, const std::string& obj);

 private:
  Contents& contents_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<DirEntry>>> read_;
};

// Uploads the tree beneath root and returns its root entry (named ".").
// parent is the root entry of the previous snapshot, when there is one;
// early, what was scanned of its files before; listings, where the parent's
// listings are read (null: read anew). A node that stands for a stored
// entry is taken as it is, unless an ignore file above it is new: then a
// directory's stored listing is read and its entries filtered.
Result<DirEntry> uploadTree(const Context& ctx, Contents& contents, const rootdir::Root& root, const node& tree,
                            const std::optional<DirEntry>& parent, int workers, UploadStats& stats,
                            const Prescan* early = nullptr, Listings* listings = nullptr);

// Writes the tree of root (a snapshot's root entry) beneath out.
Status restoreTree(const Context& ctx, Contents& contents, const DirEntry& root, const rootdir::Root& out,
                   int workers);
// Writes entries, each at its path beneath out (a directory with all of
// its tree), as restoreTree writes them; a directory at a path that exists
// gets its entries and then its bits and time.
Status restoreEntries(const Context& ctx, Contents& contents, std::vector<std::pair<std::string, DirEntry>> entries,
                      const rootdir::Root& out, int workers);
// Sets the modification time of the directory at path; its access time stays.
Status setModified(const rootdir::Root& out, const std::string& path, TimePoint mtime);

// "snapshot larger than its limit: N bytes selected, limit M".
Error tooLarge(std::int64_t bytes, std::int64_t limit);
// The workers of a save: setting when above 0, else one per core, at most 16.
int saveWorkers(int setting);
// Stores the snapshot of rootEntry, begun at now, and commits the session;
// returns the snapshot's ID.
Result<std::string> storeSnapshot(const Context& ctx, Contents& contents, Manifests& manifests,
                                  const DirEntry& rootEntry, const UploadStats& stats, TimePoint now);

// One open repository (snapshotter.cpp) and its contents.
class OpenRepo;
Contents& contentsOf(OpenRepo& repo);

// The checkout in part of snapshot, whose manifests are loaded, into the
// empty directory dir; what it reads it reads with ctx. Reveals the root.
Result<std::unique_ptr<snapshot::Checkout>> newCheckout(const Context& ctx, std::shared_ptr<OpenRepo> repo,
                                                        std::unique_ptr<Manifests> manifests,
                                                        SnapshotManifest snapshot, rootdir::Root dir,
                                                        std::shared_ptr<Clock> clock, int parallel,
                                                        int uploadParallel);

// Reads every file beneath entry to its end.
Status readAll(const Context& ctx, Contents& contents, const DirEntry& entry);

// The Go file-mode bits a listing records for st_mode, and back.
std::uint32_t listingMode(mode_t mode);
mode_t permOf(std::uint32_t listing);
std::int64_t nanosOf(TimePoint t);
TimePoint timeOfNanos(std::int64_t nanos);

}  // namespace kelvo::snapshot::quarnel
