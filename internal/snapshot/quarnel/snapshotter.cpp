/*
 * Runs the operations on repository-format snapshots: saving, checking out, restoring, verifying,
 * deleting and maintaining. Each operation goes through OpenRepo::open, which derives the password
 * from the grant, finds or creates the repository and opens the contents that the manifests are
 * loaded from. The operations that write change manifests in memory, then flush the manifests and
 * after them the contents, and that order has to hold. Save also selects files and builds a node
 * tree while the repository opens on another thread. The WorkPool at the top is a general task
 * queue that keeps the first error and drops waiting work after it.
 */
#include "internal/snapshot/quarnel/snapshotter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "internal/base/file.h"
#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/codec/path.h"
#include "internal/digest/digest.h"
#include "internal/snapshot/quarnel/engine.h"
#include "internal/snapshot/quarnel/format.h"
#include "internal/snapshot/quarnel/maintenance.h"
#include "internal/snapshot/quarnel/storage.h"

namespace kelvo::snapshot::quarnel {

// ---- The worker pool and the shared conversions. ----

WorkPool::WorkPool(int n) {
  // At least one thread is started even for a count of zero or less, since a pool without threads
  // would leave wait() blocked on the first task submitted.
  for (int i = 0; i < std::max(1, n); ++i) threads_.emplace_back([this] { loop(); });
}

// The threads are told to end under the pool's lock, not through their stop
// tokens: with mingw's libstdc++ 12, a stop callback that the waiting thread
// removes while the stopping thread runs it can miss its release and leave
// that thread waiting for ever (it did in kelvo.exe's volume get).
WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    // A worker leaves its loop only when both queues are empty, so tasks still waiting at this
    // point are run before the threads end.
    ending_ = true;
  }
  more_.notify_all();
}

// Once a task has failed, new tasks are dropped silently, so a caller learns of it from wait() or
// failed() and not from here. A task may itself submit more, because loop() runs it without
// holding the lock.
void WorkPool::submit(std::function<Status()> task) {
  std::lock_guard lock(mu_);
  if (first_) return;
  queue_.push_back(std::move(task));
  more_.notify_one();
}

// Workers take from this queue before the ordinary one. Urgent tasks keep their own order among
// themselves, and one that is already running is not interrupted.
void WorkPool::submitFirst(std::function<Status()> task) {
  std::lock_guard lock(mu_);
  if (first_) return;
  urgent_.push_back(std::move(task));
  more_.notify_one();
}

bool WorkPool::failed() const {
  std::lock_guard lock(mu_);
  return first_.has_value();
}

// Returns when nothing is queued and nothing runs, with the first error if there was one. After a
// failure the queues are emptied, but tasks already running are still waited for, so what they
// refer to must live until this returns. The error is not cleared, so the pool stays failed.
Status WorkPool::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return urgent_.empty() && queue_.empty() && running_ == 0; });
  if (first_) return fail(*first_);
  return {};
}

void WorkPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    more_.wait(lock, [this] { return ending_ || !urgent_.empty() || !queue_.empty(); });
    if (urgent_.empty() && queue_.empty()) return;
    auto& from = urgent_.empty() ? queue_ : urgent_;
    std::function<Status()> task = std::move(from.front());
    from.pop_front();
    // Counted before the lock is released: otherwise wait() could see empty queues and return
    // while this task is about to run.
    ++running_;
    lock.unlock();
    Status st = task();
    // Destroys what the task captured while the lock is free and before running_ drops, so those
    // objects are gone by the time wait() returns.
    task = nullptr;
    lock.lock();
    --running_;
    // Only the first failure is kept. Later ones, from tasks that were already running, are
    // discarded.
    if (!st && !first_) {
      first_ = st.error();
      urgent_.clear();
      queue_.clear();
    }
    // A task that submitted more work leaves a queue non-empty here, so waiters are woken only
    // when the whole chain is finished.
    if (urgent_.empty() && queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

// Keeps the nine permission bits and maps the three special bits to the listing's own constants.
// For example 04755 becomes 0755 with kModeSetuid added. File type bits are dropped.
std::uint32_t listingMode(mode_t mode) {
  std::uint32_t m = mode & 0777;
  if (mode & S_ISUID) m |= kModeSetuid;
  if (mode & S_ISGID) m |= kModeSetgid;
  if (mode & S_ISVTX) m |= kModeSticky;
  return m;
}

// Gives back the permission bits only; setuid, setgid and sticky do not come through and need
// handling of their own.
mode_t permOf(std::uint32_t listing) { return static_cast<mode_t>(listing & 0777); }

// A signed 64-bit count of nanoseconds reaches about 292 years either side of the epoch, so times
// outside that range cannot be represented.
std::int64_t nanosOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimePoint timeOfNanos(std::int64_t nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos)));
}

// ---- Password and the per-operation repository. ----

Result<std::string> password(const Grant& grant, std::string_view label) {
  if (grant.RepositoryKey.size() < 16) return fail(newError("grant carries no repository key"));
  return codec::base64Raw(digest::sha256(std::string(label) + grant.RepositoryKey));
}

namespace {

std::string repoName(const Grant& g) { return codec::hex(std::string_view(reinterpret_cast<const char*>(g.Repo.data()), g.Repo.size())); }

std::string randomUUID() {
  auto r = randomBytes(secureRandom(), 16).value_or(std::string(16, '\0'));
  // These two lines set the version 4 and variant bits of a random UUID: a byte 0xff at index 6
  // becomes 0x4f, and one at index 8 becomes 0xbf.
  r[6] = static_cast<char>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<char>((r[8] & 0x3f) | 0x80);
  std::string h = codec::hex(r);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

// One open repository: its registered storage, the throw-away directory
// with its local configuration, the engine's view of the repository and
// the contents of this operation's write session.
class OpenRepo {
 public:
  ~OpenRepo() {
    // The contents were opened on the storage and repository held here, so they go first, before
    // the storage handle is unregistered.
    contents_.reset();
    if (!handle_.empty()) unregisterStorage(handle_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  // With create, a missing repository is created once mayCreate (when
  // given) succeeds; its failure is returned and nothing is created.
  static Result<std::unique_ptr<OpenRepo>> open(const Context& ctx, Opener& opener, const Grant& grant,
                                                const std::string& label, bool create, Clock& clock,
                                                const std::function<Status()>& mayCreate = {}) {
    auto pw = password(grant, label);
    if (!pw) return fail(pw.error());
    auto st = opener.Open(ctx, grant);
    if (!st) return fail(st.error().wrap("open repository"));
    std::unique_ptr<OpenRepo> r(new OpenRepo());
    // The random id gives each opening its own handle, so operations running side by side do not
    // share a registration.
    auto adapter = std::make_shared<storage>(randomUUID(), *st);
    registerStorage(adapter);
    // Recorded at once, so that the destructor unregisters the storage on every early return
    // below. The temporary file is handed to tmp_ in the same way.
    r->handle_ = adapter->id();

    // The keys a creation derives, so the opening after it does not
    // derive them a second time.
    Keys derived;
    auto meta = adapter->metadata(ctx, kFormatBlobID);
    if (!meta) {
      // Only a definite "not found" counts as a missing repository. Any other failure is returned,
      // or a store that is briefly unreachable would be mistaken for an empty one.
      if (!meta.error().is(ErrBlobNotFound())) return fail(meta.error());
      std::string name = repoName(grant);
      if (!create) {
        return fail(wrapWith(fmt::format("repository {}: {}", name, ErrSnapshotMissing().what()),
                             ErrSnapshotMissing()));
      }
      // The slow derivation of its keys comes first: it writes nothing.
      CreateOptions opts;
      auto keys = newKeys(*pw, opts.random);
      if (!keys) return fail(keys.error());
      opts.keys = std::move(*keys);
      if (mayCreate) {
        if (auto st = mayCreate(); !st) return fail(st.error());
      }
      // ErrAlreadyInitialized means that another client created the repository after the check
      // above. That is no failure: the code goes on and opens the existing one.
      if (auto made = createRepository(ctx, *adapter, *pw, opts, &derived);
          !made && !made.error().is(ErrAlreadyInitialized())) {
        return fail(made.error().wrap(fmt::format("initialize repository {}", name)));
      }
    }
    auto tmp = createTempFile(tempDir() + "/kelvo-quarnel-", ".config");
    if (!tmp) return fail(tmp.error());
    const std::string config = tmp->path;
    r->tmp_ = config;
    FdWriter w(tmp->fd);
    Status wrote = w.write(encodeLocalConfig(r->handle_));
    ::close(tmp->fd);
    if (!wrote) return fail(wrote.error());

    auto text = readFileIfExists(config);
    if (!text || !*text) return fail(text ? pathError("open", config, ENOENT) : text.error());
    // Read once, here: a checkout keeps the repository open while its
    // command runs, and a run killed meanwhile leaves no file behind.
    ::unlink(config.c_str());
    r->tmp_.clear();
    // The configuration text carries the handle, and the registered storage is found again through
    // it. The registration must therefore still stand here.
    auto blobs = storageOfConfig(**text);
    if (!blobs) return fail(blobs.error().wrap(fmt::format("open repository {}", repoName(grant))));
    r->blobs_ = *blobs;
    auto repo = openRepository(ctx, *r->blobs_, *pw, &derived);
    if (!repo) return fail(repo.error().wrap(fmt::format("open repository {}", repoName(grant))));
    r->repo_ = std::make_unique<Repository>(std::move(*repo));
    auto contents = Contents::open(ctx, *r->blobs_, *r->repo_, clock);
    if (!contents) return fail(contents.error().wrap(fmt::format("open repository {}", repoName(grant))));
    r->contents_ = std::move(*contents);
    return r;
  }

  Contents& contents() { return *contents_; }
  const Repository& repository() const { return *repo_; }

 private:
  OpenRepo() = default;
  std::string handle_, tmp_;
  std::shared_ptr<storage> blobs_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Contents> contents_;
};

Contents& contentsOf(OpenRepo& repo) { return repo.contents(); }

namespace {

// A snapshot's manifest and root; a missing one is ErrSnapshotMissing.
Result<SnapshotManifest> loadSnapshot(const Context& ctx, Manifests& manifests, const std::string& id) {
  // An id that exists but belongs to a manifest of another type is reported just like an unknown
  // id.
  auto e = manifests.get(id);
  if (!e || e->labels.count("type") == 0 || e->labels.at("type") != "snapshot") {
    return fail(wrapWith(fmt::format("snapshot {}: {}", id, ErrSnapshotMissing().what()), ErrSnapshotMissing()));
  }
  auto m = decodeSnapshotManifest(e->data);
  if (!m) return fail(m.error());
  if (m->rootEntry.type != 'd') return fail(errorf("snapshot {}: root is not a directory", id));
  (void)ctx;
  return m;
}

// The members are destroyed in reverse order, so the manifests go before the repository whose
// contents they were loaded from. Keep repo first.
struct Loaded {
  std::unique_ptr<OpenRepo> repo;
  SnapshotManifest manifest;
  std::unique_ptr<Manifests> manifests;
};

Result<Loaded> openSnapshot(const Context& ctx, Opener& opener, const Grant& grant, const std::string& label,
                            Clock& clock, const std::string& id) {
  auto repo = OpenRepo::open(ctx, opener, grant, label, false, clock);
  if (!repo) return fail(repo.error());
  auto manifests = Manifests::load(ctx, (*repo)->contents(), clock, true);
  if (!manifests) return fail(manifests.error());
  auto m = loadSnapshot(ctx, **manifests, id);
  if (!m) return fail(m.error());
  return Loaded{std::move(*repo), std::move(*m), std::move(*manifests)};
}

// Strings compare by unsigned byte, not by locale, so "Z" (0x5a) comes before "a" (0x61).
void sortTree(node& n) {
  std::sort(n.children.begin(), n.children.end(), [](const auto& a, const auto& b) { return a->name < b->name; });
  for (auto& c : n.children) {
    if (c->kind == node::Kind::Dir) sortTree(*c);
  }
}

}  // namespace

Result<std::shared_ptr<node>> buildTree(const rootdir::Root& root, const std::vector<Entry>& entries) {
  auto top = root.lstat(".");
  if (!top) return fail(top.error());
  auto tree = std::make_shared<node>();
  tree->name = ".";
  tree->info = *top;
  // Maps a path to its directory node. The raw pointers stay valid while children are added,
  // because the nodes are owned through shared pointers and do not move.
  std::map<std::string, node*> dirs = {{".", tree.get()}};
  // Returns the node for a directory, first making any ancestors it lacks. For "a/b/c.txt" the
  // call for "a/b" calls for "a", which finds "."; then "a" and "a/b" are read and attached in
  // turn. The recursion ends at the root entry placed in the map above.
  std::function<Result<node*>(const std::string&)> dirOf = [&](const std::string& path) -> Result<node*> {
    if (auto it = dirs.find(path); it != dirs.end()) return it->second;
    auto parent = dirOf(codec::pathDir(path));
    if (!parent) return parent;
    auto info = root.lstat(path);
    if (!info) return fail(info.error());
    auto d = std::make_shared<node>();
    d->name = codec::pathBase(path);
    d->info = *info;
    node* raw = d.get();
    (*parent)->children.push_back(std::move(d));
    dirs[path] = raw;
    return raw;
  };
  for (const Entry& e : entries) {
    auto parent = dirOf(codec::pathDir(e.Name));
    if (!parent) return fail(parent.error());
    // A directory may already be in the map as the parent of an earlier entry, and then the
    // existing node is reused, so it does not appear twice. Its attributes come from the lstat in
    // dirOf, not from the entry.
    if (e.Info.isDir()) {
      if (auto d = dirOf(e.Name); !d) return fail(d.error());
      continue;
    }
    auto n = std::make_shared<node>();
    n->name = codec::pathBase(e.Name);
    n->info = e.Info;
    if (e.Info.isSymlink()) {
      n->kind = node::Kind::Symlink;
      n->target = e.Link;
    } else {
      n->kind = node::Kind::File;
      n->path = e.Name;
    }
    (*parent)->children.push_back(std::move(n));
  }
  sortTree(*tree);
  return tree;
}

Error tooLarge(std::int64_t bytes, std::int64_t limit) {
  return wrapWith(fmt::format("{}: {} bytes selected, limit {}", ErrTooLarge().what(), bytes, limit), ErrTooLarge());
}

// A positive setting is used as it is, even above 16. Otherwise the core count is held between 1
// and 16: 64 cores give 16, and 0, which the library returns when the count is unknown, gives 1.
int saveWorkers(int setting) {
  return setting > 0 ? setting : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
}

Result<std::string> storeSnapshot(const Context& ctx, Contents& contents, Manifests& manifests,
                                  const DirEntry& rootEntry, const UploadStats& stats, TimePoint now) {
  SnapshotManifest m;
  m.startTime = nanosOf(now);
  m.stats = stats.asMap();
  m.rootEntry = rootEntry;
  // The id goes to the caller only after both flushes succeed. The manifests are flushed first
  // because they are kept in the contents, whose flush has to come last to include them.
  auto id = saveSnapshot(manifests, m);
  if (!id) return fail(id.error());
  if (auto st = manifests.flush(ctx); !st) return fail(st.error());
  if (auto st = contents.flush(ctx); !st) return fail(st.error());
  return id;
}

// ---- The operations. ----

Result<Manifest> Snapshotter::Save(const Context& ctx, const Grant& grant, const std::string& dir,
                                   const std::vector<std::string>& paths, const SaveOptions& opts) {
  // The repository is opened, its keys derived, while the selection is
  // made; one that is missing is created only once the selection stands.
  std::promise<Status> selected;
  std::shared_future<Status> selection = selected.get_future().share();
  // An existing repository opens without waiting for the selection. A missing one blocks in
  // selection.get() until the promise is set, so every path below must reach set_value before
  // opening.get().
  auto opening = std::async(std::launch::async, [&] {
    return OpenRepo::open(ctx, *opener_, grant, PasswordLabel, true, *clock_, [&] { return selection.get(); });
  });
  std::optional<rootdir::Root> root;
  std::optional<Selection> sel;
  std::shared_ptr<node> tree;
  Status chosen = [&]() -> Status {
    auto r = rootdir::Root::open(dir);
    if (!r) return fail(r.error().wrap("open snapshot root"));
    root.emplace(std::move(*r));
    auto s = Select(*root, paths);
    if (!s) return fail(s.error());
    sel.emplace(std::move(*s));
    // A limit of zero or less means no limit, and a selection of exactly the limit passes.
    if (opts.MaxBytes > 0 && sel->bytes > opts.MaxBytes) return fail(tooLarge(sel->bytes, opts.MaxBytes));
    auto t = buildTree(*root, sel->entries);
    if (!t) return fail(t.error().wrap("read snapshot paths"));
    tree = std::move(*t);
    return {};
  }();
  // Set on failure too: the opening thread then returns that failure instead of creating a
  // repository.
  selected.set_value(chosen);
  const int workers = saveWorkers(UploadParallel);
  // While the keys are derived, which keeps one thread busy and the others
  // idle, the large files' chunk boundaries are found ahead: they take no
  // key. Not for a save after a parent, which may hold the files as they are.
  Prescan early;
  if (chosen && opts.Parent.empty()) {
    // Two workers are held back, so 16 leave 14 for the scan, with at least one in any case. The
    // callback polls without blocking whether the repository is ready.
    early.run(ctx, *root, *tree, std::max(1, workers - 2),
              [&] { return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }
  auto repo = opening.get();
  // The selection's error is reported ahead of the opening's, which may be no more than the same
  // failure handed back through mayCreate.
  if (!chosen) return fail(chosen.error());
  if (!repo) return fail(repo.error());
  // One reading of the clock serves as both the manifest's start time and the returned CreatedAt,
  // so the two agree.
  TimePoint now = clock_->now();
  Contents& contents = (*repo)->contents();

  auto session = [&]() -> Result<std::string> {
    auto manifests = Manifests::load(ctx, contents, *clock_, true);
    if (!manifests) return fail(manifests.error());
    std::optional<DirEntry> parent;
    if (!opts.Parent.empty()) {
      // A parent that cannot be loaded is not an error. The save then goes on without one, as if
      // none had been named.
      if (auto p = loadSnapshot(ctx, **manifests, opts.Parent)) parent = p->rootEntry;
    }
    UploadStats stats;
    auto rootEntry = uploadTree(ctx, contents, *root, *tree, parent, workers, stats, &early);
    if (!rootEntry) return fail(rootEntry.error());
    return storeSnapshot(ctx, contents, **manifests, *rootEntry, stats, now);
  };
  auto id = session();
  if (!id) return fail(id.error().wrap("upload snapshot"));

  Manifest out;
  out.Format = kFormatQuarnel;
  out.ID = *id;
  // Bytes and Files describe the selection, not what was uploaded, so content reused from a parent
  // or already stored still counts.
  out.Bytes = sel->bytes;
  out.Files = static_cast<std::int64_t>(
      std::count_if(sel->entries.begin(), sel->entries.end(), [](const Entry& e) { return e.Info.isRegular(); }));
  out.Paths = paths;
  out.CreatedAt = now;
  return out;
}

Result<std::unique_ptr<snapshot::Checkout>> Snapshotter::CheckOut(const Context& ctx, const Grant& grant,
                                                                  const std::string& id, const std::string& dir) {
  auto loaded = openSnapshot(ctx, *opener_, grant, PasswordLabel, *clock_, id);
  if (!loaded) return fail(loaded.error());
  // The directory is opened only after the snapshot has loaded, so a missing snapshot fails before
  // dir is touched.
  auto out = OpenRestoreDir(dir, false);
  if (!out) return fail(out.error());
  // The open repository moves into the checkout, which reads from it later and so outlives this
  // call with its storage still registered.
  return newCheckout(ctx, std::move(loaded->repo), std::move(loaded->manifests), std::move(loaded->manifest),
                     std::move(*out), clock_, Parallel, UploadParallel);
}

Status Snapshotter::Restore(const Context& ctx, const Grant& grant, const std::string& id, const std::string& dir,
                            const RestoreOptions& opts) {
  auto loaded = openSnapshot(ctx, *opener_, grant, PasswordLabel, *clock_, id);
  if (!loaded) return fail(loaded.error());
  auto out = OpenRestoreDir(dir, opts.Overwrite);
  if (!out) return fail(out.error());
  return restoreTree(ctx, loaded->repo->contents(), loaded->manifest.rootEntry, *out, Parallel);
}

Status Snapshotter::Verify(const Context& ctx, const Grant& grant, const std::string& id) {
  auto loaded = openSnapshot(ctx, *opener_, grant, PasswordLabel, *clock_, id);
  if (!loaded) return fail(loaded.error());
  Status st = readAll(ctx, loaded->repo->contents(), loaded->manifest.rootEntry);
  if (st) return {};
  const Error& e = st.error();
  // These errors say nothing about the stored content, so they pass through unchanged. ctx.done()
  // also catches a failure that followed from a cancellation without carrying its error. Whatever
  // remains is reported as ErrCorrupt, with the cause still attached.
  if (e.is(ErrSnapshotMissing()) || isStoreError(e) || e.is(canceledError()) || e.is(deadlineExceededError()) ||
      ctx.done()) {
    return st;
  }
  return fail(wrapWith(fmt::format("{}: {}", ErrCorrupt().what(), e.what()), ErrCorrupt(), e));
}

Status Snapshotter::Delete(const Context& ctx, const Grant& grant, const std::string& id) {
  auto repo = OpenRepo::open(ctx, *opener_, grant, PasswordLabel, false, *clock_);
  if (!repo) {
    // Deleting is repeatable: without a repository there is nothing to remove, and it is not
    // created either.
    if (repo.error().is(ErrSnapshotMissing())) return {};
    return fail(repo.error());
  }
  Contents& contents = (*repo)->contents();
  auto manifests = Manifests::load(ctx, contents, *clock_, true);
  if (!manifests) return fail(manifests.error());
  (*manifests)->remove(id);
  // Only the manifest is removed here. The file contents are left for Maintain, since other
  // snapshots may share them.
  if (auto st = (*manifests)->flush(ctx); !st) return st;
  return contents.flush(ctx);
}

namespace {

struct Measure {
  std::int64_t bytes = 0, objects = 0;
};

// The size and number of the repository's objects, from a listing alone.
Result<Measure> measure(const Context& ctx, Opener& opener, const Grant& grant) {
  auto st = opener.Open(ctx, grant);
  if (!st) return fail(st.error());
  // Opens the store afresh and sums the listed sizes, without reading an object or needing the
  // repository's password.
  auto list = (*st)->List(ctx, kBlobKeyPrefix);
  if (!list) return fail(list.error());
  Measure m;
  for (const Object& o : *list) {
    m.bytes += o.Size;
    ++m.objects;
  }
  return m;
}

}  // namespace

Result<MaintainResult> Snapshotter::Maintain(const Context& ctx, const Grant& grant,
                                             const std::vector<std::string>& keep) {
  auto repo = OpenRepo::open(ctx, *opener_, grant, PasswordLabel, false, *clock_);
  if (!repo) {
    if (repo.error().is(ErrSnapshotMissing())) return MaintainResult{};
    return fail(repo.error());
  }
  auto before = measure(ctx, *opener_, grant);
  if (!before) return fail(before.error());
  Contents& contents = (*repo)->contents();
  auto manifests = Manifests::load(ctx, contents, *clock_, true);
  if (!manifests) return fail(manifests.error().wrap("list snapshots"));
  std::vector<std::pair<std::string, SnapshotManifest>> snapshots;
  // All snapshots are decoded before any is removed, so one unreadable manifest fails the run with
  // nothing deleted.
  for (const ManifestEntry& e : (*manifests)->find({{"type", "snapshot"}})) {
    auto m = decodeSnapshotManifest(e.data);
    if (!m) return fail(m.error().wrap(fmt::format("load snapshots: snapshot {}", e.id)));
    snapshots.emplace_back(e.id, std::move(*m));
  }
  TimePoint now = clock_->now();

  int expired = 0;
  auto session = [&]() -> Status {
    // A snapshot goes if it is not in keep and is at least Grace old. With a grace of 24 hours and
    // a run at noon on Tuesday, one started at noon on Monday is removed and one started a minute
    // later stays, which protects a fresh save that the caller's keep list does not yet name.
    for (const auto& [id, m] : snapshots) {
      if (std::find(keep.begin(), keep.end(), id) != keep.end()) continue;
      // A start time read from the bucket can lie anywhere up to the
      // year 2262, where adding the grace would overflow.
      if (timeOfNanos(m.startTime) > now - Grace) continue;
      (*manifests)->remove(id);
      ++expired;
    }
    // The removals are written out before full maintenance starts, so that it works on the
    // repository without the expired snapshots.
    if (auto st = (*manifests)->flush(ctx); !st) return st;
    if (auto st = contents.flush(ctx); !st) return st;
    auto done = fullMaintenance(ctx, contents, **manifests, (*repo)->repository(), *clock_);
    if (!done) return fail(done.error());
    return {};
  };
  if (auto st = session(); !st) return fail(st.error().wrap(fmt::format("maintain repository {}", repoName(grant))));

  auto after = measure(ctx, *opener_, grant);
  if (!after) return fail(after.error());
  MaintainResult out;
  out.Bytes = after->bytes;
  // For example 3 snapshots expired and a drop from 120 to 90 objects give 33. If the count rose
  // instead, through new objects written meanwhile, the difference is held at 0 and the result is
  // 3.
  out.DeletedObjects = expired + static_cast<int>(std::max<std::int64_t>(0, before->objects - after->objects));
  return out;
}

}  // namespace kelvo::snapshot::quarnel
