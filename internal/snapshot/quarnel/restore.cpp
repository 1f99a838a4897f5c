// The restorer: the listings are walked first, a level at a time on the
// pool; then small files are read a pack range at a time (contents that lie
// close together in one pack in one request), large files chunk by chunk
// with the next chunks fetched while one is written; directories get their
// bits and times last, deepest first.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "internal/base/channel.h"
#include "internal/codec/path.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/snapshot/quarnel/engine.h"

namespace kelvo::snapshot::quarnel {

namespace {

// Contents closer than this in one pack are fetched together, up to a span
// of kMaxSpan bytes per request.
constexpr std::uint64_t kMaxGap = 256 << 10;
constexpr std::uint64_t kMaxSpan = 8 << 20;
// The fewest files of a fetched span that one worker writes: below that,
// handing them over costs about what writing them does.
constexpr std::size_t kMinShare = 32;

struct Item {
  std::string path;
  DirEntry entry;
};

// The chunk contents of an object, in order.
Status leavesOf(const Context& ctx, Contents& contents, std::string_view obj, std::vector<ContentID>& out) {
  auto id = parseObjectID(obj);
  if (!id) return fail(id.error());
  if (!id->content) return {};
  if (id->compressed) return fail(newError("object-level compression is not supported in this repository"));
  if (id->indirection == 0) {
    out.push_back(*id->content);
    return {};
  }
  auto list = readObject(ctx, contents, obj.substr(1));
  if (!list) return fail(list.error());
  auto parts = indirectEntries(*list);
  if (!parts) return fail(parts.error());
  for (const std::string& o : *parts) {
    if (auto st = leavesOf(ctx, contents, o, out); !st) return st;
  }
  return {};
}

// An object's bytes as a stream. Fetcher tasks read its chunks ahead of the
// writer, the k-th of n tasks every n-th chunk, each holding at most one
// fetched chunk beside the one it is fetching: with store requests that
// take long, n of them are under way at once. One task reads one chunk
// ahead, in order.
class ObjectStream final : public Reader {
 public:
  ObjectStream(const Context& ctx, Contents& contents, std::vector<ContentID> chunks, int fetchers)
      : ctx_(ctx), chunks_(std::move(chunks)) {
    std::size_t n = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, fetchers)), 1,
                                            std::max<std::size_t>(1, chunks_.size()));
    for (std::size_t k = 0; k < n; ++k) lanes_.push_back(std::make_unique<Channel<Result<Bytes>>>(1));
    for (std::size_t k = 0; k < n; ++k) {
      fetchers_.emplace_back([this, &contents, k, n](std::stop_token stop) {
        Channel<Result<Bytes>>& lane = *lanes_[k];
        for (std::size_t i = k; i < chunks_.size(); i += n) {
          if (stop.stop_requested()) break;
          auto data = contents.read(ctx_, chunks_[i]);
          bool ok = static_cast<bool>(data);
          if (!lane.send(ctx_, std::move(data)) || !ok) break;
        }
        lane.close();
      });
    }
  }
  ~ObjectStream() override {
    for (auto& f : fetchers_) f.request_stop();
    for (auto& l : lanes_) l->close();
    fetchers_.clear();  // joined before the lanes go
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    while (at_ == current_.size()) {
      if (next_ == chunks_.size()) return std::size_t{0};
      auto got = lanes_[next_ % lanes_.size()]->recv(ctx_);
      if (!got) {
        if (auto e = ctx_.err()) return fail(*e);
        return std::size_t{0};
      }
      if (!*got) return fail(got->error());
      current_ = std::move(**got);
      at_ = 0;
      ++next_;
    }
    std::size_t k = std::min(n, current_.size() - at_);
    std::copy_n(current_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  const Context& ctx_;
  std::vector<ContentID> chunks_;
  std::vector<std::unique_ptr<Channel<Result<Bytes>>>> lanes_;
  Bytes current_;
  std::size_t at_ = 0;
  std::size_t next_ = 0;  // the chunk current_ is followed by
  std::vector<std::jthread> fetchers_;
};

class Restorer {
 public:
  Restorer(const Context& ctx, Contents& contents, const rootdir::Root& out, int workers)
      : ctx_(ctx), contents_(contents), out_(out), workers_(std::max(1, workers)) {}

  Status run(std::vector<std::pair<std::string, DirEntry>> entries) {
    if (auto st = walk(std::move(entries)); !st) return st;
    for (const Item& d : dirs_) {
      if (auto st = out_.mkdirAll(d.path.empty() ? "." : d.path, 0755); !st) return st;
    }
    if (auto st = writeEntries(); !st) return st;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
      if (it->path.empty()) continue;
      if (auto st = RestoreDir(out_, it->path, permOf(it->entry.mode)); !st) return st;
      if (auto st = setModified(out_, it->path, timeOfNanos(it->entry.mtime)); !st) return st;
    }
    return {};
  }

 private:
  // Files and links first as they are, then every listing beneath the
  // directories, a level at a time.
  Status walk(std::vector<std::pair<std::string, DirEntry>> entries) {
    std::vector<std::size_t> level;
    for (auto& [path, e] : entries) {
      Item item{std::move(path), std::move(e)};
      if (item.entry.type == 'd') {
        level.push_back(dirs_.size());
        dirs_.push_back(std::move(item));
      } else if (item.entry.type == 'f') {
        files_.push_back(std::move(item));
      } else if (item.entry.type == 's') {
        links_.push_back(std::move(item));
      }
    }
    while (!level.empty()) {
      std::vector<std::vector<DirEntry>> listed(level.size());
      WorkPool pool(std::min<int>(workers_, static_cast<int>(level.size())));
      for (std::size_t i = 0; i < level.size(); ++i) {
        const DirEntry& d = dirs_[level[i]].entry;
        pool.submit([this, &d, &listed, i]() -> Status {
          auto l = readDirectory(ctx_, contents_, d.obj);
          if (!l) return fail(l.error());
          listed[i] = std::move(l->first);
          return {};
        });
      }
      if (auto st = pool.wait(); !st) return st;
      std::vector<std::size_t> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        std::string base = dirs_[level[i]].path;
        for (DirEntry& e : listed[i]) {
          Item item{codec::pathJoin(base, e.name), std::move(e)};
          switch (item.entry.type) {
            case 'd':
              next.push_back(dirs_.size());
              dirs_.push_back(std::move(item));
              break;
            case 'f':
              files_.push_back(std::move(item));
              break;
            case 's':
              links_.push_back(std::move(item));
              break;
            default:
              break;  // a kind this client does not write
          }
        }
      }
      level = std::move(next);
    }
    return {};
  }

  Status writeFile(const Item& f, Reader& content) {
    return RestoreFile(out_, f.path, permOf(f.entry.mode), timeOfNanos(f.entry.mtime), content);
  }

  Status writeEntries() {
    WorkPool pool(workers_);
    for (const Item& l : links_) {
      pool.submit([this, &l]() -> Status {
        auto target = readObject(ctx_, contents_, l.entry.obj);
        if (!target) return fail(target.error());
        return RestoreSymlink(out_, l.path, *target);
      });
    }
    // Single-content files, by pack and offset; the others chunk by chunk.
    std::map<std::string, std::vector<std::pair<IndexEntry, const Item*>>> byPack;
    std::vector<const Item*> chunked;
    for (const Item& f : files_) {
      auto id = parseObjectID(f.entry.obj);
      if (!id) return fail(id.error());
      if (!id->content) {
        pool.submit([this, &f]() -> Status {
          StringReader empty("");
          return writeFile(f, empty);
        });
        continue;
      }
      if (id->indirection == 0 && !id->compressed) {
        auto e = contents_.info(*id->content);
        if (!e) {
          return fail(wrapWith(fmt::format("content {} not found", id->content->text()), ErrBlobNotFound()));
        }
        byPack[e->packBlobID].emplace_back(*e, &f);
        continue;
      }
      chunked.push_back(&f);
    }
    // The workers' share of chunk fetchers for each chunked file written at
    // once: a single large file gets them all, many get one each, so about
    // as many chunks as workers are fetched or waiting at any time.
    int fetchers = std::max(1, workers_ / std::max(1, std::min<int>(workers_, static_cast<int>(chunked.size()))));
    for (const Item* f : chunked) {
      pool.submit([this, f, fetchers]() -> Status {
        std::vector<ContentID> chunks;
        if (auto st = leavesOf(ctx_, contents_, f->entry.obj, chunks); !st) return st;
        ObjectStream content(ctx_, contents_, std::move(chunks), fetchers);
        return writeFile(*f, content);
      });
    }
    for (auto& [pack, items] : byPack) {
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first.packOffset < b.first.packOffset; });
      std::size_t i = 0;
      while (i < items.size()) {
        std::size_t j = i + 1;
        std::uint64_t start = items[i].first.packOffset;
        std::uint64_t end = start + items[i].first.packedLength;
        while (j < items.size()) {
          std::uint64_t s = items[j].first.packOffset, e = s + items[j].first.packedLength;
          if (s > end + kMaxGap || std::max(end, e) - start > kMaxSpan) break;
          end = std::max(end, e);
          ++j;
        }
        auto batch = std::make_shared<const Batch>(items.begin() + static_cast<std::ptrdiff_t>(i),
                                                   items.begin() + static_cast<std::ptrdiff_t>(j));
        pool.submit([this, &pool, pack = pack, start, end, batch = std::move(batch)]() -> Status {
          return writeBatch(pool, pack, start, end, batch);
        });
        i = j;
      }
    }
    return pool.wait();
  }

  using Batch = std::vector<std::pair<IndexEntry, const Item*>>;

  // One request fetches the batch; its files are written by several
  // workers, since small files that compress well lie thousands to a
  // span, and writing them, not fetching, is the work. Each share is a
  // run of neighbours, mostly of one directory, so the workers seldom
  // wait for each other's directory.
  Status writeBatch(WorkPool& pool, const std::string& pack, std::uint64_t start, std::uint64_t end,
                    const std::shared_ptr<const Batch>& batch) {
    auto range = contents_.blobs().getRange(ctx_, pack, static_cast<std::int64_t>(start),
                                            static_cast<std::int64_t>(end - start));
    if (!range) return fail(range.error());
    auto stored = std::make_shared<const Bytes>(std::move(*range));
    const std::size_t n = batch->size();
    const std::size_t share =
        std::max(kMinShare, (n + 2 * static_cast<std::size_t>(workers_) - 1) / (2 * static_cast<std::size_t>(workers_)));
    for (std::size_t from = share; from < n; from += share) {
      pool.submit([this, stored, batch, start, from, to = std::min(n, from + share)]() -> Status {
        return writeShare(*stored, start, *batch, from, to);
      });
    }
    return writeShare(*stored, start, *batch, 0, std::min(n, share));
  }

  Status writeShare(std::string_view range, std::uint64_t start, const Batch& batch, std::size_t from,
                    std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      const auto& [e, f] = batch[k];
      auto data = contents_.decode(e, range.substr(e.packOffset - start, e.packedLength));
      if (!data) return fail(data.error());
      ViewReader content(*data);
      if (auto st = writeFile(*f, content); !st) return st;
    }
    return {};
  }

  const Context& ctx_;
  Contents& contents_;
  const rootdir::Root& out_;
  int workers_;
  std::vector<Item> dirs_;  // walk order: every parent before its children
  std::vector<Item> files_, links_;
};

Status readEntry(const Context& ctx, Contents& contents, const DirEntry& entry) {
  if (auto e = ctx.err()) return fail(*e);
  if (entry.type == 'd') {
    auto listing = readDirectory(ctx, contents, entry.obj);
    if (!listing) return fail(listing.error());
    for (const DirEntry& child : listing->first) {
      if (auto st = readEntry(ctx, contents, child); !st) return st;
    }
    return {};
  }
  if (entry.type != 'f') return {};
  std::vector<ContentID> chunks;
  if (auto st = leavesOf(ctx, contents, entry.obj, chunks); !st) return st;
  for (const ContentID& id : chunks) {
    if (auto data = contents.read(ctx, id); !data) return fail(data.error());
  }
  return {};
}

}  // namespace

Status setModified(const rootdir::Root& out, const std::string& path, TimePoint mtime) {
  auto d = out.openFile(path, O_RDONLY | O_DIRECTORY);
  if (!d) return fail(d.error());
  if (auto st = d->setModified(mtime); !st) return st;
  return d->close();
}

Status restoreTree(const Context& ctx, Contents& contents, const DirEntry& root, const rootdir::Root& out,
                   int workers) {
  return Restorer(ctx, contents, out, workers).run({{"", root}});
}

Status restoreEntries(const Context& ctx, Contents& contents, std::vector<std::pair<std::string, DirEntry>> entries,
                      const rootdir::Root& out, int workers) {
  return Restorer(ctx, contents, out, workers).run(std::move(entries));
}

Status readAll(const Context& ctx, Contents& contents, const DirEntry& entry) {
  return readEntry(ctx, contents, entry);
}

}  // namespace kelvo::snapshot::quarnel
