// The checkout in part: a staging directory that holds of a snapshot only
// the directories a command reveals, each entry in place as a restore
// writes it except that files stay empty until fetched. What still stands
// in for the snapshot is saved as the snapshot has it, unread, so a command
// costs what it touches, not the whole tree.
#include <algorithm>
#include <map>

#include "internal/codec/path.h"
#include "internal/snapshot/quarnel/engine.h"

namespace kelvo::snapshot::quarnel {

Result<std::shared_ptr<const std::vector<DirEntry>>> Listings::get(const Context& ctx, const std::string& obj) {
  {
    std::lock_guard lock(mu_);
    if (auto it = read_.find(obj); it != read_.end()) return it->second;
  }
  auto listing = readDirectory(ctx, contents_, obj);
  if (!listing) return fail(listing.error());
  auto entries = std::make_shared<const std::vector<DirEntry>>(std::move(listing->first));
  std::lock_guard lock(mu_);
  return read_.try_emplace(obj, std::move(entries)).first->second;
}

namespace {

// Placeholders are made on workers once a directory has this many entries.
constexpr std::size_t kParallelEntries = 64;

// What stands in the staging directory for an entry of the snapshot, as
// long as the command has not replaced it.
struct Standin {
  DirEntry entry;
  std::string target;     // a link's
  bool revealed = false;  // a directory whose entries are in place
};

// The mode bits a restore gives a directory (so that its owner can fill it).
mode_t dirPerm(const DirEntry& e) { return permOf(e.mode) | 0700; }

class PartCheckout final : public snapshot::Checkout {
 public:
  PartCheckout(const Context& ctx, std::shared_ptr<OpenRepo> repo, std::unique_ptr<Manifests> manifests,
               SnapshotManifest snapshot, rootdir::Root root, std::shared_ptr<Clock> clock, int parallel,
               int uploadParallel)
      : ctx_(ctx),
        repo_(std::move(repo)),
        contents_(contentsOf(*repo_)),
        manifests_(std::move(manifests)),
        snapshot_(std::move(snapshot)),
        root_(std::move(root)),
        clock_(std::move(clock)),
        parallel_(std::max(1, parallel)),
        uploadParallel_(uploadParallel),
        listings_(contents_) {
    standins_.emplace(".", Standin{snapshot_.rootEntry, {}, false});
  }

  Status reveal(const std::string& path) override {
    if (auto st = revealStandin("."); !st) return st;
    // The elements still to walk, after those done; a link met puts its
    // target in front of the rest, as a lookup through it would go on.
    std::string done = ".";
    std::string rest = path == "." ? "" : path;
    for (int hops = 0; !rest.empty();) {
      std::size_t slash = rest.find('/');
      std::string next = codec::pathJoin(done, rest.substr(0, slash));
      std::string after = slash == std::string::npos ? "" : rest.substr(slash + 1);
      auto info = root_.lstat(next);
      if (!info) return {};
      if (info->isSymlink()) {
        auto target = root_.readlink(next);
        if (!target || ++hops > 40) return {};
        std::string to = codec::pathClean(target->starts_with("/") ? *target : codec::pathJoin(done, *target));
        if (!rootdir::validPath(to)) return {};
        rest = to == "." ? after : after.empty() ? to : to + "/" + after;
        done = ".";
        continue;
      }
      if (!info->isDir()) return {};
      if (auto st = revealStandin(next); !st) return st;
      done = next;
      rest = after;
    }
    return {};
  }

  Status fetch(const std::string& path) override {
    if (auto st = reveal(codec::pathDir(path)); !st) return st;
    // Whole subtrees of the directories not revealed, and the files.
    std::vector<std::pair<std::string, DirEntry>> items;
    auto take = [&](const std::string& p, const Standin& s) {
      if (s.entry.type == 'f' || (s.entry.type == 'd' && !s.revealed)) items.emplace_back(p, s.entry);
    };
    auto at = standins_.find(path);
    if (at == standins_.end()) return {};
    take(path, at->second);
    if (at->second.entry.type == 'd' && at->second.revealed) {
      for (auto it = beneath(path).first, end = beneath(path).second; it != end; ++it) take(it->first, it->second);
    }
    if (items.empty()) return {};
    // Rewriting a file makes its directory's time now; the command only read.
    std::map<std::string, TimePoint> times;
    for (const auto& [p, e] : items) {
      if (e.type != 'f') continue;
      std::string dir = codec::pathDir(p);
      if (times.count(dir) != 0) continue;
      auto info = root_.lstat(dir);
      if (!info) return fail(info.error());
      times.emplace(dir, info->mtime);
    }
    std::vector<std::string> fetched;
    for (const auto& item : items) fetched.push_back(item.first);
    if (auto st = restoreEntries(ctx_, contents_, std::move(items), root_, parallel_); !st) return st;
    for (const std::string& p : fetched) standins_.erase(p);
    for (const auto& [dir, mtime] : times) {
      if (dir == ".") continue;
      if (auto st = setModified(root_, dir, mtime); !st) return st;
    }
    return {};
  }

  std::optional<std::int64_t> storedSize(const std::string& path) const override {
    auto it = standins_.find(path);
    if (it == standins_.end() || it->second.entry.type != 'f') return std::nullopt;
    return it->second.entry.size;
  }

  void replace(const std::string& path) override {
    if (path == ".") return;
    auto [from, to] = beneath(path);
    standins_.erase(from, to);
    standins_.erase(path);
  }

  Result<Manifest> save(const Context& ctx, const SaveOptions& opts) override {
    std::shared_ptr<node> tree;
    std::int64_t files = 0, bytes = 0;
    for (;;) {
      auto sel = Select(root_, {"."});
      if (!sel) return fail(sel.error());
      auto t = buildTree(root_, sel->entries);
      if (!t) return fail(t.error().wrap("read snapshot paths"));
      tree = std::move(*t);
      files = bytes = 0;
      std::vector<std::string> changed;
      standFor(*tree, ".", files, bytes, changed);
      if (changed.empty()) break;
      // A directory not revealed whose place the command filled after all:
      // its stored entries join what is there, and the tree is read again.
      for (const std::string& p : changed) {
        if (auto st = revealDir(p, true); !st) return fail(st.error());
      }
    }
    if (opts.MaxBytes > 0 && bytes > opts.MaxBytes) return fail(tooLarge(bytes, opts.MaxBytes));
    TimePoint now = clock_->now();
    auto session = [&]() -> Result<std::string> {
      UploadStats stats;
      auto rootEntry = uploadTree(ctx, contents_, root_, *tree, snapshot_.rootEntry, saveWorkers(uploadParallel_),
                                  stats, nullptr, &listings_);
      if (!rootEntry) return fail(rootEntry.error());
      return storeSnapshot(ctx, contents_, *manifests_, *rootEntry, stats, now);
    };
    auto id = session();
    if (!id) return fail(id.error().wrap("upload snapshot"));
    Manifest out;
    out.Format = kFormatQuarnel;
    out.ID = *id;
    out.Bytes = bytes;
    out.Files = files;
    out.Paths = {"."};
    out.CreatedAt = now;
    return out;
  }

  Status start() { return revealStandin("."); }

 private:
  // The standins strictly beneath path, which sort together.
  using Range = std::pair<std::map<std::string, Standin>::iterator, std::map<std::string, Standin>::iterator>;
  Range beneath(const std::string& path) {
    if (path == ".") return {standins_.begin(), standins_.end()};
    return {standins_.lower_bound(path + "/"), standins_.lower_bound(path + "0")};  // '0' follows '/'
  }

  Status revealStandin(const std::string& path) {
    auto it = standins_.find(path);
    if (it == standins_.end() || it->second.entry.type != 'd' || it->second.revealed) return {};
    return revealDir(path, false);
  }

  // Puts the entries of the stored directory at path in place; with merge,
  // only those whose names the command left free. The directory keeps the
  // time it had.
  Status revealDir(const std::string& path, bool merge) {
    Standin& dir = standins_.at(path);
    auto listing = listings_.get(ctx_, dir.entry.obj);
    if (!listing) return fail(listing.error());
    auto before = root_.lstat(path);
    if (!before) return fail(before.error());
    struct Made {
      std::string path;
      const DirEntry* entry;
      std::string target;
    };
    std::vector<Made> made;
    for (const DirEntry& e : **listing) {
      if (e.type != 'd' && e.type != 'f' && e.type != 's') continue;  // a kind a restore leaves out
      std::string p = codec::pathJoin(path, e.name);
      if (merge && root_.lstat(p)) continue;
      made.push_back({std::move(p), &e, {}});
    }
    auto place = [this](Made& m) -> Status {
      const DirEntry& e = *m.entry;
      if (e.type == 'd') {
        if (auto st = RestoreDir(root_, m.path, permOf(e.mode)); !st) return st;
        return setModified(root_, m.path, timeOfNanos(e.mtime));
      }
      if (e.type == 'f') {
        StringReader empty("");
        return RestoreFile(root_, m.path, permOf(e.mode), timeOfNanos(e.mtime), empty);
      }
      auto target = readObject(ctx_, contents_, e.obj);
      if (!target) return fail(target.error());
      m.target = std::move(*target);
      return RestoreSymlink(root_, m.path, m.target);
    };
    if (made.size() < kParallelEntries) {
      for (Made& m : made) {
        if (auto st = place(m); !st) return st;
      }
    } else {
      WorkPool pool(parallel_);
      constexpr std::size_t kShare = 32;
      for (std::size_t from = 0; from < made.size(); from += kShare) {
        pool.submit([&, from]() -> Status {
          for (std::size_t i = from; i < std::min(made.size(), from + kShare); ++i) {
            if (auto st = place(made[i]); !st) return st;
          }
          return {};
        });
      }
      if (auto st = pool.wait(); !st) return st;
    }
    for (Made& m : made) standins_[m.path] = Standin{*m.entry, std::move(m.target), false};
    standins_.at(path).revealed = true;
    if (path == ".") return {};
    return setModified(root_, path, before->mtime);
  }

  // Marks the nodes of the tree at path that stand unchanged for their
  // stored entries, and counts the regular files and their bytes of the
  // whole tree. A directory not revealed that is no longer empty, or has
  // another time or bits, goes to changed.
  void standFor(node& dir, const std::string& path, std::int64_t& files, std::int64_t& bytes,
                std::vector<std::string>& changed) {
    for (auto& c : dir.children) {
      std::string p = codec::pathJoin(path, c->name);
      auto it = standins_.find(p);
      const Standin* s = it == standins_.end() ? nullptr : &it->second;
      const DirEntry* e = s != nullptr ? &s->entry : nullptr;
      bool sameTime = e != nullptr && c->info.mtime == timeOfNanos(e->mtime);
      switch (c->kind) {
        case node::Kind::File:
          ++files;
          if (e != nullptr && e->type == 'f' && c->info.size == 0 && sameTime &&
              (c->info.mode & 07777) == permOf(e->mode)) {
            c->stored = std::make_shared<const DirEntry>(*e);
            bytes += e->size;
          } else {
            bytes += c->info.size;
          }
          break;
        case node::Kind::Symlink:
          if (e != nullptr && e->type == 's' && c->target == s->target) c->stored = std::make_shared<const DirEntry>(*e);
          break;
        case node::Kind::Dir:
          if (e == nullptr || e->type != 'd' || s->revealed) {
            standFor(*c, p, files, bytes, changed);
          } else if (c->children.empty() && sameTime && (c->info.mode & 07777) == dirPerm(*e) && e->summ) {
            c->stored = std::make_shared<const DirEntry>(*e);
            files += e->summ->files;
            bytes += e->summ->size;
          } else {
            changed.push_back(p);
          }
          break;
      }
    }
  }

  const Context& ctx_;
  std::shared_ptr<OpenRepo> repo_;
  Contents& contents_;
  std::unique_ptr<Manifests> manifests_;
  SnapshotManifest snapshot_;
  rootdir::Root root_;
  std::shared_ptr<Clock> clock_;
  int parallel_, uploadParallel_;
  Listings listings_;
  // By path: the entries revealed so far that the command has not replaced.
  std::map<std::string, Standin> standins_;
};

}  // namespace

Result<std::unique_ptr<snapshot::Checkout>> newCheckout(const Context& ctx, std::shared_ptr<OpenRepo> repo,
                                                        std::unique_ptr<Manifests> manifests,
                                                        SnapshotManifest snapshot, rootdir::Root dir,
                                                        std::shared_ptr<Clock> clock, int parallel,
                                                        int uploadParallel) {
  auto co = std::make_unique<PartCheckout>(ctx, std::move(repo), std::move(manifests), std::move(snapshot),
                                           std::move(dir), std::move(clock), parallel, uploadParallel);
  if (auto st = co->start(); !st) return fail(st.error());
  return std::unique_ptr<snapshot::Checkout>(std::move(co));
}

}  // namespace kelvo::snapshot::quarnel
