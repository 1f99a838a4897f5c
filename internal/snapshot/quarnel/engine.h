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
  void loop(std::stop_token stop);
  mutable std::mutex mu_;
  std::condition_variable_any more_, idle_;
  std::deque<std::function<Status()>> urgent_, queue_;  // urgent_ from submitFirst()
  int running_ = 0;
  std::optional<Error> first_;
  std::vector<std::jthread> threads_;
};

struct UploadStats {
  std::int64_t totalSize = 0, excludedTotalSize = 0, fileCount = 0, cachedFiles = 0, nonCachedFiles = 0,
               dirCount = 0, excludedFileCount = 0, excludedDirCount = 0, errorCount = 0;
  std::map<std::string, std::int64_t> asMap() const;
};

// Uploads the tree beneath root and returns its root entry (named ".").
// parent is the root entry of the previous snapshot, when there is one.
Result<DirEntry> uploadTree(const Context& ctx, Contents& contents, const rootdir::Root& root, const node& tree,
                            const std::optional<DirEntry>& parent, int workers, UploadStats& stats);

// Writes the tree of root (a snapshot's root entry) beneath out.
Status restoreTree(const Context& ctx, Contents& contents, const DirEntry& root, const rootdir::Root& out,
                   int workers);

// Reads every file beneath entry to its end.
Status readAll(const Context& ctx, Contents& contents, const DirEntry& entry);

// The Go file-mode bits a listing records for st_mode, and back.
std::uint32_t listingMode(mode_t mode);
mode_t permOf(std::uint32_t listing);
std::int64_t nanosOf(TimePoint t);
TimePoint timeOfNanos(std::int64_t nanos);

}  // namespace kelvo::snapshot::quarnel
