// The uploader: a plan of the tree first (what the parent snapshot already
// holds, what ignore rules leave out), then the file contents on the worker
// pool, then the listings bottom up.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/archive/gitignore.h"
#include "internal/base/memory.h"
#include "internal/codec/path.h"
#include "internal/snapshot/quarnel/engine.h"

namespace kelvo::snapshot::quarnel {

namespace {

constexpr const char* kIgnoreFile = ".quarnelignore";
constexpr std::size_t kReadSize = 1 << 20;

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

// A block of a large file as it was read, after the window's bytes before
// it, and the boundaries the pool found in it.
struct Block {
  static constexpr std::size_t kSize = 1 << 20;
  static constexpr std::size_t kLead = Splitter::kWindow;
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kLead + kSize);
  std::int64_t offset = 0;  // in the file, of the block's first byte
  std::size_t size = 0;
  bool scanned = false;  // set under the blocks' lock
  std::vector<std::uint32_t> ends;  // boundaries after the lead
  std::string_view bytes() const { return {data.get() + kLead, size}; }
};

// The blocks of the large files, at most n, used again; and the one lock
// and condition for a block coming free or being scanned, which is what
// the thread reading a large file waits for.
class Blocks {
 public:
  explicit Blocks(std::size_t n) : limit_(n) {}
  // A block, or null while all n are held.
  std::shared_ptr<Block> tryTake() {
    std::lock_guard lk(mu_);
    std::unique_ptr<Block> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    } else if (made_ < limit_) {
      b = std::make_unique<Block>();
      adviseHugePages(b->data.get(), Block::kLead + Block::kSize);
      ++made_;
    } else {
      return nullptr;
    }
    b->size = 0;
    b->scanned = false;
    b->ends.clear();
    return std::shared_ptr<Block>(b.release(), [this](Block* r) { give(r); });
  }
  void scanned(Block& b) {
    std::lock_guard lk(mu_);
    b.scanned = true;
    cv_.notify_all();
  }
  // Waits until head is scanned, or a block is free when head is null.
  void waitFor(const Block* head) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return head != nullptr ? head->scanned : !free_.empty() || made_ < limit_; });
  }
  bool isScanned(const Block& b) {
    std::lock_guard lk(mu_);
    return b.scanned;
  }

 private:
  void give(Block* b) {
    std::lock_guard lk(mu_);
    free_.emplace_back(b);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Block>> free_;
  std::size_t made_ = 0;
  std::size_t limit_;
};

// Marks its block scanned when the scan is done or dropped by a failed pool,
// so the reader never waits for a scan that will not run.
struct BlockScan {
  Blocks* blocks;
  std::shared_ptr<Block> block;
  BlockScan(Blocks* bs, std::shared_ptr<Block> b) : blocks(bs), block(std::move(b)) {}
  BlockScan(const BlockScan&) = delete;
  BlockScan& operator=(const BlockScan&) = delete;
  ~BlockScan() { blocks->scanned(*block); }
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
  std::optional<DirEntry> done;  // its entry, once its listing is stored
};

class Uploader {
 public:
  Uploader(const Context& ctx, Contents& contents, const rootdir::Root& root, int workers, UploadStats& stats,
           const Prescan* early, Listings* listings)
      : ctx_(ctx), contents_(contents), root_(root), workers_(workers), stats_(stats), early_(early),
        listings_(listings) {}

  Result<DirEntry> run(const node& tree, const std::optional<DirEntry>& parent) {
    PlanDir plan;
    archive::IgnoreMatcher none;
    {
      // Before the pool, so every task has let its blocks go when it ends.
      // A chunk's blocks and some ahead of it to scan, and the blocks of
      // the chunks being stored, which are hashed and sealed from where
      // they were read: a few more chunks than workers.
      constexpr std::size_t kChunkBlocks = Splitter::kMax / Block::kSize + 1;
      const auto workers = static_cast<std::size_t>(workers_);
      Blocks blocks(kChunkBlocks + 1 + 4 * workers + (workers + 2) * kChunkBlocks);
      // Small files go to the pool as the plan finds them, so the workers
      // read and store while the tree is still being planned; large files
      // are read and split here once the plan is done.
      WorkPool pool(workers_);
      pool_ = &pool;
      Status planned = planDir(tree, "", parent, none, false, plan);
      if (planned) submitSmall();
      Status stored = planned ? storeLarge(pool, blocks) : planned;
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
    return finishDirs(plan);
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

  Result<std::vector<DirEntry>> readListing(const std::string& obj) {
    if (listings_ != nullptr) {
      auto l = listings_->get(ctx_, obj);
      if (!l) return fail(l.error());
      return **l;
    }
    auto l = readDirectory(ctx_, contents_, obj);
    if (!l) return fail(l.error());
    return std::move(l->first);
  }

  // The children of a stored directory as a restore would leave them, each
  // standing for its stored entry; kept while the upload runs.
  Result<const node*> storedDir(const node& dir) {
    auto listing = readListing(dir.stored->obj);
    if (!listing) return fail(listing.error());
    auto own = std::make_shared<node>();
    own->name = dir.name;
    own->info = dir.info;
    for (const DirEntry& e : *listing) {
      auto c = std::make_shared<node>();
      c->name = e.name;
      c->stored = std::make_shared<const DirEntry>(e);
      c->info.name = e.name;
      c->info.mtime = timeOfNanos(e.mtime);
      if (e.type == 'd') {
        c->kind = node::Kind::Dir;
        c->info.mode = S_IFDIR | permOf(e.mode) | 0700;
      } else if (e.type == 'f') {
        c->kind = node::Kind::File;
        c->info.mode = S_IFREG | permOf(e.mode);
        c->info.size = e.size;
      } else if (e.type == 's') {
        c->kind = node::Kind::Symlink;
        c->info.mode = S_IFLNK | 0777;
      } else {
        continue;  // a kind a restore leaves out
      }
      own->children.push_back(std::move(c));
    }
    std::sort(own->children.begin(), own->children.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
    expanded_.push_back(own);
    return own.get();
  }

  // An ignore file's rules, read from the tree or, standing for a stored
  // file, from the repository.
  Result<std::string> ignoreText(const node& f) {
    if (f.stored) return readObject(ctx_, contents_, f.stored->obj);
    auto file = root_.openRead(f.path);
    if (!file) return fail(file.error());
    return readAll(*file);
  }

  // A stored entry taken as it is: its bits and time as the tree holds
  // them (as a restore writes them), a link's time as stored.
  void takeStored(const node& c, PlanItem& item) {
    const DirEntry& s = *c.stored;
    item.entry = s;
    item.entry.name = c.name;
    item.entry.mode = listingMode(c.info.mode);
    if (s.type != 's') item.entry.mtime = nanosOf(c.info.mtime);
    if (s.type == 'd') {
      stats_.dirCount += s.summ->dirs;
      stats_.fileCount += s.summ->files;
      stats_.cachedFiles += s.summ->files;
      stats_.totalSize += s.summ->size;
    } else if (s.type == 'f') {
      ++stats_.fileCount;
      ++stats_.cachedFiles;
      stats_.totalSize += s.size;
    }
  }

  // rulesChanged: an ignore file here or above is not the stored one, so
  // stored directories beneath may hold entries it leaves out.
  Status planDir(const node& dir, const std::string& path, const std::optional<DirEntry>& parent,
                 const archive::IgnoreMatcher& inherited, bool rulesChanged, PlanDir& out) {
    if (auto e = ctx_.err()) return fail(*e);
    // The pool's failure is the save's; planning on is of no use.
    if (pool_->failed()) return {};
    out.n = &dir;
    out.path = path;
    ++stats_.dirCount;
    std::map<std::string, DirEntry> previous;
    if (parent && parent->type == 'd' && !parent->obj.empty()) {
      // A parent listing that cannot be read only costs the reuse.
      if (auto listing = readListing(parent->obj)) {
        for (DirEntry& e : *listing) previous.emplace(e.name, std::move(e));
      }
    }
    const archive::IgnoreMatcher* rules = &inherited;
    std::optional<archive::IgnoreMatcher> own;
    for (const auto& c : dir.children) {
      if (c->name == kIgnoreFile && c->kind == node::Kind::File) {
        auto text = ignoreText(*c);
        if (!text) return fail(text.error().wrap(fmt::format("read {}", codec::pathJoin(path, kIgnoreFile))));
        own = inherited;
        own->addPatterns(*text, path);
        rules = &*own;
        if (!c->stored) rulesChanged = true;
      }
    }
    for (const auto& c : dir.children) {
      std::string childPath = codec::pathJoin(path, c->name);
      if (rules->match(childPath, c->kind == node::Kind::Dir)) {
        if (c->kind == node::Kind::Dir) {
          ++stats_.excludedDirCount;
        } else {
          ++stats_.excludedFileCount;
          if (c->kind == node::Kind::File) stats_.excludedTotalSize += c->stored ? c->stored->size : c->info.size;
        }
        continue;
      }
      auto prev = previous.find(c->name);
      const DirEntry* before = prev == previous.end() ? nullptr : &prev->second;
      PlanItem item;
      if (c->stored && (c->kind != node::Kind::Dir || (!rulesChanged && c->stored->summ))) {
        takeStored(*c, item);
        out.items.push_back(std::move(item));
        continue;
      }
      switch (c->kind) {
        case node::Kind::Dir: {
          item.entry = entryOf(*c, 'd');
          item.dir = std::make_unique<PlanDir>();
          std::optional<DirEntry> sub;
          if (before != nullptr && before->type == 'd') sub = *before;
          const node* d = c.get();
          if (c->stored) {
            auto read = storedDir(*c);
            if (!read) return fail(read.error());
            d = *read;
            sub = *c->stored;
          }
          if (auto st = planDir(*d, childPath, sub, *rules, rulesChanged, *item.dir); !st) return st;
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
            if (!j.large) addSmall(j);
          }
          break;
        }
      }
      out.items.push_back(std::move(item));
    }
    return {};
  }

  // Small files go to the pool some at a time: a task per file would take
  // the pool's lock about as often as the writers take theirs.
  void addSmall(FileJob& j) {
    small_.push_back(&j);
    smallBytes_ += j.n->info.size;
    if (small_.size() >= kSmallFiles || smallBytes_ >= kSmallBytes) submitSmall();
  }
  void submitSmall() {
    if (small_.empty()) return;
    pool_->submit([this, files = std::exchange(small_, {})]() { return storeSmall(files); });
    smallBytes_ = 0;
  }

  // Files that fit one chunk: each read whole and stored as one content,
  // all of them at once.
  Status storeSmall(const std::vector<FileJob*>& files) {
    std::vector<std::string> data(files.size());
    std::vector<std::string_view> one;
    std::vector<FileJob*> of;
    for (std::size_t i = 0; i < files.size(); ++i) {
      FileJob& j = *files[i];
      if (!readSmall(j, data[i]) || data[i].empty()) continue;
      // A file that grew past one chunk since it was selected takes the
      // general road; the IDs are the same either way.
      if (data[i].size() > Splitter::kMin) {
        auto obj = writeObject(ctx_, contents_, data[i], 0, kHeaderZstdFastest, kHeaderZstdFastest);
        if (!obj) return fail(obj.error());
        j.obj = *obj;
        continue;
      }
      one.push_back(data[i]);
      of.push_back(&j);
    }
    auto ids = contents_.writeAll(ctx_, one, 0, kHeaderZstdFastest);
    if (!ids) return fail(ids.error());
    for (std::size_t i = 0; i < of.size(); ++i) of[i]->obj = (*ids)[i].text();
    return {};
  }

  // The bytes of a small file, or false with j.err set.
  bool readSmall(FileJob& j, std::string& data) {
    auto f = root_.openRead(j.n->path);
    if (!f) {
      j.err = f.error();
      return false;
    }
    // Read straight into the content, with one byte of room more than the
    // selected size: a file that grew is read on to its end. One that
    // gives its selected size when asked for more is at its end: a read
    // of a regular file stops short only there, and telling it by another
    // read costs a system call per file.
    const auto size = static_cast<std::size_t>(j.n->info.size);
    data.assign(size + 1, '\0');
    std::size_t len = 0;
    for (;;) {
      if (len == data.size()) data.resize(data.size() + kReadSize);
      auto n = f->read(data.data() + len, data.size() - len);
      if (!n) {
        j.err = n.error();
        return false;
      }
      if (*n == 0) break;
      len += *n;
      if (len == size && len < data.size()) break;
    }
    data.resize(len);
    return true;
  }

  // A large file: read here in blocks, in order, each handed to the pool
  // to find its boundaries; the cuts are picked here from those, in order,
  // and each chunk goes to the pool as the blocks that hold it, which it is
  // hashed and sealed from. Finding boundaries takes most of the time of a
  // file's bytes that are not stored, so it must not all fall to this thread.
  Status storeLarge(WorkPool& pool, Blocks& blocks, FileJob& j) {
    auto f = root_.openRead(j.n->path);
    if (!f) {
      j.err = f.error();
      return {};
    }
    j.chunks = std::make_unique<std::deque<ChunkRef>>();
    const std::deque<Prescan::Scanned>* scanned = early_ != nullptr ? early_->of(j.n) : nullptr;
    std::size_t blockIndex = 0;
    // From the block holding the start of the chunk being found to the
    // last one read; the first `cut` of them have had their ends taken.
    std::deque<std::shared_ptr<Block>> held;
    std::size_t cut = 0;
    Cuts cuts;
    std::vector<std::uint64_t> ends, found;
    char lead[Block::kLead] = {};
    std::int64_t offset = 0;  // of the next block
    std::int64_t chunkStart = 0;
    bool eof = false;
    auto store = [&](std::int64_t end) {
      std::vector<std::shared_ptr<Block>> parts;
      for (const auto& b : held) {
        if (b->offset >= end) break;
        if (b->offset + static_cast<std::int64_t>(b->size) > chunkStart) parts.push_back(b);
      }
      ChunkRef& ref = j.chunks->emplace_back(ChunkRef{chunkStart, end - chunkStart, {}});
      pool.submit([this, &ref, at = chunkStart, end, parts = std::move(parts)]() mutable -> Status {
        std::vector<std::string_view> views;
        views.reserve(parts.size());
        for (const auto& b : parts) {
          std::int64_t from = std::max(at, b->offset);
          std::int64_t to = std::min(end, b->offset + static_cast<std::int64_t>(b->size));
          views.push_back(
              b->bytes().substr(static_cast<std::size_t>(from - b->offset), static_cast<std::size_t>(to - from)));
        }
        auto id = contents_.write(ctx_, views, 0, kHeaderZstdFastest);
        // The reader waits for blocks; this chunk needs them no more.
        parts.clear();
        if (!id) return fail(id.error());
        ref.id = id->text();
        return {};
      });
      chunkStart = end;
      // The blocks before the next chunk have had their ends taken.
      while (cut > 0 && held.front()->offset + static_cast<std::int64_t>(held.front()->size) <= chunkStart) {
        held.pop_front();
        --cut;
      }
    };
    for (;;) {
      if (pool.failed()) return {};
      if (auto e = ctx_.err()) return fail(*e);
      // Take the ends of every block scanned, in order.
      while (cut < held.size() && blocks.isScanned(*held[cut])) {
        std::shared_ptr<Block> b = held[cut++];
        found.clear();
        for (std::uint32_t e : b->ends) found.push_back(static_cast<std::uint64_t>(b->offset) + e - Block::kLead);
        ends.clear();
        cuts.advance(found, static_cast<std::uint64_t>(b->offset) + b->size, ends);
        for (std::uint64_t e : ends) store(static_cast<std::int64_t>(e));
      }
      if (eof) {
        if (cut == held.size()) break;
        blocks.waitFor(held[cut].get());
        continue;
      }
      std::shared_ptr<Block> b = blocks.tryTake();
      if (!b) {
        blocks.waitFor(cut < held.size() ? held[cut].get() : nullptr);
        continue;
      }
      // Read to the block's end or the file's: a file that grew since it
      // was selected is read on to its end, and a short block is the last.
      char* to = b->data.get() + Block::kLead;
      while (b->size < Block::kSize) {
        auto n = f->read(to + b->size, Block::kSize - b->size);
        if (!n) {
          j.err = n.error();
          return {};
        }
        if (*n == 0) {
          eof = true;
          break;
        }
        b->size += *n;
      }
      if (b->size == 0) continue;
      b->offset = offset;
      offset += static_cast<std::int64_t>(b->size);
      std::copy_n(lead, Block::kLead, b->data.get());
      if (!eof) std::copy_n(to + Block::kSize - Block::kLead, Block::kLead, lead);
      held.push_back(b);
      // A block scanned before as it was read now has its boundaries. One
      // that changed since gives cuts where its bytes no longer make them,
      // which stores it all the same.
      if (scanned != nullptr && blockIndex < scanned->size() && (*scanned)[blockIndex].size == b->size) {
        b->ends = (*scanned)[blockIndex++].ends;
        blocks.scanned(*b);
        continue;
      }
      scanned = nullptr;
      // Ahead of the tasks that store: the reader waits for the scans, and
      // what there is to store waits for the reader.
      pool.submitFirst([scan = std::make_shared<BlockScan>(&blocks, std::move(b))]() -> Status {
        Block& blk = *scan->block;
        Splitter::boundaries({blk.data.get(), Block::kLead + blk.size}, Block::kLead, blk.ends);
        return {};
      });
    }
    if (offset > chunkStart) store(offset);
    return {};
  }

  // The large files of the plan, one after the other.
  Status storeLarge(WorkPool& pool, Blocks& blocks) {
    for (FileJob& j : jobs_) {
      if (!j.large) continue;
      if (auto st = storeLarge(pool, blocks, j); !st) return st;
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

  // The listings bottom up, all of one depth at once: a listing needs its
  // subdirectories' objects only, and a tree of many directories spent as
  // long encoding and storing them one after the other as its files took.
  Result<DirEntry> finishDirs(PlanDir& top) {
    std::vector<std::vector<PlanDir*>> levels;
    std::function<void(PlanDir&, std::size_t)> collect = [&](PlanDir& d, std::size_t depth) {
      if (levels.size() <= depth) levels.resize(depth + 1);
      levels[depth].push_back(&d);
      for (PlanItem& item : d.items) {
        if (item.dir) collect(*item.dir, depth + 1);
      }
    };
    collect(top, 0);
    auto finish = [this](PlanDir& d) -> Status {
      auto e = finishDir(d);
      if (!e) return fail(e.error());
      d.done = std::move(*e);
      return {};
    };
    std::optional<WorkPool> pool;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
      if (level->size() == 1) {
        if (auto st = finish(*level->front()); !st) return fail(st.error());
        continue;
      }
      if (!pool) pool.emplace(workers_);
      for (PlanDir* d : *level) pool->submit([&finish, d] { return finish(*d); });
      if (auto st = pool->wait(); !st) return fail(st.error());
    }
    return std::move(*top.done);
  }

  // A directory's listing, stored, once its subdirectories' are.
  Result<DirEntry> finishDir(PlanDir& dir) {
    DirSummary summary;
    summary.dirs = 1;
    summary.maxTime = nanosOf(dir.n->info.mtime);
    std::vector<DirEntry> entries;
    entries.reserve(dir.items.size());
    for (PlanItem& item : dir.items) {
      DirEntry& e = item.entry;
      if (item.dir || e.type == 'd') {
        if (item.dir) e = std::move(*item.dir->done);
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
  const Prescan* early_;
  Listings* listings_;
  // The stored directories read because the ignore rules above them are new.
  std::vector<std::shared_ptr<node>> expanded_;
  // A deque: the pool's tasks hold their jobs while more are added.
  std::deque<FileJob> jobs_;
  // Small files planned and not yet handed to the pool, and their bytes.
  static constexpr std::size_t kSmallFiles = 32;
  static constexpr std::int64_t kSmallBytes = 1 << 20;
  std::vector<FileJob*> small_;
  std::int64_t smallBytes_ = 0;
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

const std::deque<Prescan::Scanned>* Prescan::of(const node* n) const {
  auto it = files_.find(n);
  return it == files_.end() ? nullptr : &it->second;
}

void Prescan::run(const Context& ctx, const rootdir::Root& root, const node& tree, int workers,
                  const std::function<bool()>& stop) {
  // In the upload's order: depth first, by name.
  std::vector<const node*> large;
  std::function<void(const node&)> collect = [&](const node& d) {
    for (const auto& c : d.children) {
      if (c->kind == node::Kind::Dir) collect(*c);
      if (c->kind == node::Kind::File && static_cast<std::size_t>(c->info.size) > Splitter::kMin) {
        large.push_back(c.get());
      }
    }
  };
  collect(tree);
  if (large.empty()) return;
  Blocks blocks(2 * static_cast<std::size_t>(workers) + 2);
  WorkPool pool(workers);
  // Every block handed to the pool is scanned before this returns.
  struct Drain {
    WorkPool& pool;
    ~Drain() { (void)pool.wait(); }
  } drain{pool};
  for (const node* n : large) {
    auto f = root.openRead(n->path);
    if (!f) continue;  // the upload tells
    std::deque<Scanned>& out = files_[n];
    char lead[Block::kLead] = {};
    for (bool eof = false; !eof;) {
      if (stop() || ctx.err()) return;
      std::shared_ptr<Block> b = blocks.tryTake();
      if (!b) {
        blocks.waitFor(nullptr);
        continue;
      }
      // As the upload reads its blocks: to the block's end or the file's.
      char* to = b->data.get() + Block::kLead;
      while (b->size < Block::kSize) {
        auto k = f->read(to + b->size, Block::kSize - b->size);
        if (!k || *k == 0) {
          eof = true;
          break;
        }
        b->size += *k;
      }
      if (b->size == 0) break;
      std::copy_n(lead, Block::kLead, b->data.get());
      if (!eof) std::copy_n(to + Block::kSize - Block::kLead, Block::kLead, lead);
      Scanned& s = out.emplace_back();
      s.size = b->size;
      pool.submit([b = std::move(b), &s]() -> Status {
        Splitter::boundaries({b->data.get(), Block::kLead + b->size}, Block::kLead, s.ends);
        return {};
      });
    }
  }
}

Result<DirEntry> uploadTree(const Context& ctx, Contents& contents, const rootdir::Root& root, const node& tree,
                            const std::optional<DirEntry>& parent, int workers, UploadStats& stats,
                            const Prescan* early, Listings* listings) {
  Uploader u(ctx, contents, root, workers, stats, early, listings);
  auto e = u.run(tree, parent);
  // A char, not a literal: GCC 12 takes the inlined copy of "." for one
  // of an unbounded size here and warns.
  if (e) e->name = '.';
  return e;
}

}  // namespace kelvo::snapshot::quarnel
