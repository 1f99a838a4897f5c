// The uploader: a plan of the tree first (what the parent snapshot already
// holds, what ignore rules leave out), then the file contents on the worker
// pool, then the listings bottom up.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/archive/gitignore.h"
#include "internal/base/memory.h"
#include "internal/snapshot/quarnel/engine.h"

namespace kelvo::snapshot::quarnel {

namespace {

constexpr const char* kIgnoreFile = ".quarnelignore";
constexpr std::size_t kReadSize = 1 << 20;

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// A file whose content is still to be stored.
struct FileJob {
  const node* n = nullptr;
  std::string obj;
  // A large file's chunks, filled in by the pool; a deque, so the ones
  // being filled stay in place while more are added. Made for large files
  // only: an empty deque already holds half a kilobyte, and a save may
  // have hundreds of thousands of small files.
  std::unique_ptr<std::deque<ChunkRef>> chunks;
  bool large = false;
  std::optional<Error> err;
};

// One chunk of a large file in memory: room for the longest chunk and one
// read past it, since a cut is looked for after each read.
struct ChunkBuffer {
  static constexpr std::size_t kCapacity = Splitter::kMax + kReadSize;
  ChunkBuffer() { adviseHugePages(data.get(), kCapacity); }
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kCapacity);
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// At most n chunk buffers, made as needed and used again: take() waits for
// one while all n are held. A buffer returns when its last holder lets go.
class ChunkBuffers {
 public:
  explicit ChunkBuffers(std::size_t n) : limit_(n) {}
  std::shared_ptr<ChunkBuffer> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !free_.empty() || made_ < limit_; });
    std::unique_ptr<ChunkBuffer> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    } else {
      b = std::make_unique<ChunkBuffer>();
      ++made_;
    }
    b->size = 0;
    return std::shared_ptr<ChunkBuffer>(b.release(), [this](ChunkBuffer* r) { give(r); });
  }

 private:
  void give(ChunkBuffer* b) {
    std::lock_guard lk(mu_);
    free_.emplace_back(b);
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<ChunkBuffer>> free_;
  std::size_t made_ = 0;
  std::size_t limit_;
};

struct PlanDir;

struct PlanItem {
  DirEntry entry;
  std::size_t job = SIZE_MAX;  // index into the jobs, for files to store
  std::unique_ptr<PlanDir> dir;
};

struct PlanDir {
  const node* n = nullptr;
  std::string path;  // "" for the root
  std::vector<PlanItem> items;
};

class Uploader {
 public:
  Uploader(const Context& ctx, Contents& contents, const rootdir::Root& root, int workers, UploadStats& stats)
      : ctx_(ctx), contents_(contents), root_(root), workers_(workers), stats_(stats) {}

  Result<DirEntry> run(const node& tree, const std::optional<DirEntry>& parent) {
    PlanDir plan;
    archive::IgnoreMatcher none;
    {
      // Before the pool, so every task has let its buffer go when it ends.
      ChunkBuffers buffers(static_cast<std::size_t>(workers_) + 2);
      // Small files go to the pool as the plan finds them, so the workers
      // read and store while the tree is still being planned; large files
      // are read and split here once the plan is done.
      WorkPool pool(workers_);
      pool_ = &pool;
      Status planned = planDir(tree, "", parent, none, plan);
      Status stored = planned ? storeLarge(pool, buffers) : planned;
      Status done = pool.wait();
      pool_ = nullptr;
      if (!planned) return fail(planned.error());
      if (!stored) return fail(stored.error());
      if (!done) return fail(done.error());
    }
    if (auto st = indirectObjects(); !st) return fail(st.error());
    std::vector<const FileJob*> failed;
    for (const FileJob& j : jobs_) {
      if (j.err) failed.push_back(&j);
    }
    if (!failed.empty()) {
      stats_.errorCount = static_cast<std::int64_t>(failed.size());
      return fail(wrapWith(fmt::format("{} {} could not be read, the first {}", failed.size(),
                                       failed.size() == 1 ? "entry" : "entries", failed[0]->err->what()),
                           *failed[0]->err));
    }
    return finishDir(plan);
  }

 private:
  static DirEntry entryOf(const node& n, char type) {
    DirEntry e;
    e.name = n.name;
    e.type = type;
    e.mode = listingMode(n.info.mode);
    e.size = type == 'd' ? 0 : n.info.size;
    e.mtime = nanosOf(n.info.mtime);
    return e;
  }

  Status planDir(const node& dir, const std::string& path, const std::optional<DirEntry>& parent,
                 const archive::IgnoreMatcher& inherited, PlanDir& out) {
    if (auto e = ctx_.err()) return fail(*e);
    // The pool's failure is the save's; planning on is of no use.
    if (pool_->failed()) return {};
    out.n = &dir;
    out.path = path;
    ++stats_.dirCount;
    std::map<std::string, DirEntry> previous;
    if (parent && parent->type == 'd' && !parent->obj.empty()) {
      // A parent listing that cannot be read only costs the reuse.
      if (auto listing = readDirectory(ctx_, contents_, parent->obj)) {
        for (DirEntry& e : listing->first) previous.emplace(e.name, std::move(e));
      }
    }
    const archive::IgnoreMatcher* rules = &inherited;
    std::optional<archive::IgnoreMatcher> own;
    for (const auto& c : dir.children) {
      if (c->name == kIgnoreFile && c->kind == node::Kind::File) {
        auto f = root_.openRead(c->path);
        auto text = f ? readAll(*f) : Result<std::string>(fail(f.error()));
        if (!text) return fail(text.error().wrap(fmt::format("read {}", join(path, kIgnoreFile))));
        own = inherited;
        own->addPatterns(*text, path);
        rules = &*own;
      }
    }
    for (const auto& c : dir.children) {
      std::string childPath = join(path, c->name);
      if (rules->match(childPath, c->kind == node::Kind::Dir)) {
        if (c->kind == node::Kind::Dir) {
          ++stats_.excludedDirCount;
        } else {
          ++stats_.excludedFileCount;
          if (c->kind == node::Kind::File) stats_.excludedTotalSize += c->info.size;
        }
        continue;
      }
      auto prev = previous.find(c->name);
      const DirEntry* before = prev == previous.end() ? nullptr : &prev->second;
      PlanItem item;
      switch (c->kind) {
        case node::Kind::Dir: {
          item.entry = entryOf(*c, 'd');
          item.dir = std::make_unique<PlanDir>();
          std::optional<DirEntry> sub;
          if (before != nullptr && before->type == 'd') sub = *before;
          if (auto st = planDir(*c, childPath, sub, *rules, *item.dir); !st) return st;
          break;
        }
        case node::Kind::Symlink: {
          item.entry = entryOf(*c, 's');
          auto obj = writeObject(ctx_, contents_, c->target, 0, kHeaderNone, kHeaderZstdFastest);
          if (!obj) return fail(obj.error());
          item.entry.obj = *obj;
          break;
        }
        case node::Kind::File: {
          item.entry = entryOf(*c, 'f');
          ++stats_.fileCount;
          stats_.totalSize += c->info.size;
          if (before != nullptr && before->type == 'f' && before->size == item.entry.size &&
              before->mtime == item.entry.mtime && before->mode == item.entry.mode) {
            item.entry.obj = before->obj;
            ++stats_.cachedFiles;
          } else {
            ++stats_.nonCachedFiles;
            item.job = jobs_.size();
            FileJob& j = jobs_.emplace_back();
            j.n = c.get();
            j.large = static_cast<std::size_t>(c->info.size) > Splitter::kMin;
            if (!j.large) pool_->submit([this, &j] { return storeSmall(j); });
          }
          break;
        }
      }
      out.items.push_back(std::move(item));
    }
    return {};
  }

  // A file that fits one chunk: read whole, stored as one content.
  Status storeSmall(FileJob& j) {
    auto f = root_.openRead(j.n->path);
    if (!f) {
      j.err = f.error();
      return {};
    }
    // Read straight into the content, with one byte of room more than the
    // selected size: a file that grew is read on to its end.
    std::string data(static_cast<std::size_t>(j.n->info.size) + 1, '\0');
    std::size_t len = 0;
    for (;;) {
      if (len == data.size()) data.resize(data.size() + kReadSize);
      auto n = f->read(data.data() + len, data.size() - len);
      if (!n) {
        j.err = n.error();
        return {};
      }
      if (*n == 0) break;
      len += *n;
    }
    data.resize(len);
    // A file that grew past one chunk since it was selected takes the
    // general road; the IDs are the same either way.
    auto obj = writeObject(ctx_, contents_, data, 0, kHeaderZstdFastest, kHeaderZstdFastest);
    if (!obj) return fail(obj.error());
    j.obj = *obj;
    return {};
  }

  // A large file: read and split here, each chunk stored on the pool. The
  // chunks are read straight into buffers of the save's chunk pool, so a
  // chunk is never copied or grown on its way to the workers, and at most
  // that many wait in memory.
  Status storeLarge(WorkPool& pool, ChunkBuffers& buffers, FileJob& j) {
    auto f = root_.openRead(j.n->path);
    if (!f) {
      j.err = f.error();
      return {};
    }
    j.chunks = std::make_unique<std::deque<ChunkRef>>();
    Splitter splitter;
    std::shared_ptr<ChunkBuffer> cur = buffers.take();
    std::size_t scanned = 0;
    std::int64_t offset = 0;
    auto emit = [&](std::shared_ptr<ChunkBuffer> chunk) {
      ChunkRef& ref = j.chunks->emplace_back(ChunkRef{offset, static_cast<std::int64_t>(chunk->size), {}});
      offset += static_cast<std::int64_t>(chunk->size);
      // The buffer goes back to the pool when the task is done or dropped.
      pool.submit([this, &ref, chunk = std::move(chunk)]() -> Status {
        auto id = contents_.write(ctx_, chunk->view(), 0, kHeaderZstdFastest);
        if (!id) return fail(id.error());
        ref.id = id->text();
        return {};
      });
    };
    for (;;) {
      if (pool.failed()) return {};
      if (auto e = ctx_.err()) return fail(*e);
      auto n = f->read(cur->data.get() + cur->size, kReadSize);
      if (!n) {
        j.err = n.error();
        return {};
      }
      if (*n == 0) break;
      cur->size += *n;
      for (;;) {
        std::size_t cut = splitter.next(cur->view().substr(scanned));
        if (cut == 0) {
          scanned = cur->size;
          break;
        }
        std::size_t end = scanned + cut;
        std::shared_ptr<ChunkBuffer> next = buffers.take();
        next->size = cur->size - end;
        std::copy_n(cur->data.get() + end, next->size, next->data.get());
        cur->size = end;
        emit(std::exchange(cur, std::move(next)));
        scanned = 0;
      }
    }
    if (cur->size > 0) emit(std::move(cur));
    return {};
  }

  // The large files of the plan, one after the other.
  Status storeLarge(WorkPool& pool, ChunkBuffers& buffers) {
    for (FileJob& j : jobs_) {
      if (!j.large) continue;
      if (auto st = storeLarge(pool, buffers, j); !st) return st;
    }
    return {};
  }

  // The object of each large file, from its stored chunks.
  Status indirectObjects() {
    for (FileJob& j : jobs_) {
      if (!j.large || j.err) continue;
      auto obj = objectOfChunks(ctx_, contents_, {j.chunks->begin(), j.chunks->end()}, 0, kHeaderZstdFastest);
      if (!obj) return fail(obj.error());
      j.obj = *obj;
    }
    return {};
  }

  Result<DirEntry> finishDir(PlanDir& dir) {
    DirSummary summary;
    summary.dirs = 1;
    summary.maxTime = nanosOf(dir.n->info.mtime);
    std::vector<DirEntry> entries;
    entries.reserve(dir.items.size());
    for (PlanItem& item : dir.items) {
      DirEntry& e = item.entry;
      if (item.dir) {
        auto sub = finishDir(*item.dir);
        if (!sub) return sub;
        e = std::move(*sub);
        const DirSummary& s = *e.summ;
        summary.size += s.size;
        summary.files += s.files;
        summary.symlinks += s.symlinks;
        summary.dirs += s.dirs;
        summary.maxTime = std::max(summary.maxTime, s.maxTime);
      } else {
        if (item.job != SIZE_MAX) e.obj = jobs_[item.job].obj;
        if (e.type == 'f') {
          summary.size += e.size;
          ++summary.files;
        } else {
          ++summary.symlinks;
        }
        summary.maxTime = std::max(summary.maxTime, e.mtime);
      }
      entries.push_back(std::move(e));
    }
    auto obj = writeObject(ctx_, contents_, encodeDirectory(std::move(entries), summary), 'k', kHeaderZstdFastest,
                           kHeaderZstdFastest);
    if (!obj) return fail(obj.error());
    DirEntry out = entryOf(*dir.n, 'd');
    out.obj = *obj;
    out.summ = summary;
    return out;
  }

  const Context& ctx_;
  Contents& contents_;
  const rootdir::Root& root_;
  int workers_;
  UploadStats& stats_;
  // A deque: the pool's tasks hold their jobs while more are added.
  std::deque<FileJob> jobs_;
  WorkPool* pool_ = nullptr;  // while the plan is made and stored
};

}  // namespace

std::map<std::string, std::int64_t> UploadStats::asMap() const {
  return {{"totalSize", totalSize},
          {"excludedTotalSize", excludedTotalSize},
          {"fileCount", fileCount},
          {"cachedFiles", cachedFiles},
          {"nonCachedFiles", nonCachedFiles},
          {"dirCount", dirCount},
          {"excludedFileCount", excludedFileCount},
          {"excludedDirCount", excludedDirCount},
          {"ignoredErrorCount", 0},
          {"errorCount", errorCount}};
}

Result<DirEntry> uploadTree(const Context& ctx, Contents& contents, const rootdir::Root& root, const node& tree,
                            const std::optional<DirEntry>& parent, int workers, UploadStats& stats) {
  Uploader u(ctx, contents, root, workers, stats);
  auto e = u.run(tree, parent);
  if (e) e->name = ".";
  return e;
}

}  // namespace kelvo::snapshot::quarnel
