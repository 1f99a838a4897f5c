#include "internal/snapshot/snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"

namespace kelvo::snapshot {

namespace {

Error sentinel(const char* text) { return newError(text); }

Status makeParent(const rootdir::Root& root, const std::string& name) {
  std::string parent = codec::pathDir(name);
  if (parent == ".") return {};
  return root.mkdirAll(parent, 0755);
}

}  // namespace

const Error& ErrTooLarge() {
  static const Error e = sentinel("snapshot larger than its limit");
  return e;
}
const Error& ErrInvalidPath() {
  static const Error e = sentinel("invalid snapshot path");
  return e;
}
const Error& ErrSnapshotMissing() {
  static const Error e = sentinel("snapshot not found");
  return e;
}
const Error& ErrCorrupt() {
  static const Error e = sentinel("snapshot content does not match its manifest");
  return e;
}
const Error& ErrOutOfRange() {
  static const Error e = sentinel("range outside the object");
  return e;
}
const Error& ErrRestoreDirNotEmpty() {
  static const Error e = sentinel("restore directory is not empty");
  return e;
}

namespace {

// A directory's entries as listed, with the listing of each of its
// subdirectories in their order.
struct Listing {
  std::string path;
  std::optional<Error> err;
  std::vector<rootdir::FileInfo> entries;
  std::vector<std::unique_ptr<Listing>> subs;
};

// Lists top and every directory beneath it, several at once: a tree of many
// small files spends most of a walk one entry after the other in lstat.
// Every directory is listed, failed ones too, so the first failure in the
// walk's order is the one a walk would meet.
void listTree(const rootdir::Root& root, Listing& top) {
  auto list = [&root](Listing& l) {
    auto got = root.readDir(l.path);
    if (!got) {
      l.err = got.error();
      return;
    }
    l.entries = std::move(*got);
    for (const rootdir::FileInfo& e : l.entries) {
      if (!e.isDir()) continue;
      l.subs.push_back(std::make_unique<Listing>());
      l.subs.back()->path = codec::pathJoin(l.path, e.name);
    }
  };
  // The top first, here: most selections are a few entries with no
  // directory beneath, and threads would cost more than they list.
  list(top);
  if (top.subs.empty()) return;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Listing*> todo;
  for (auto it = top.subs.rbegin(); it != top.subs.rend(); ++it) todo.push_back(it->get());
  std::size_t busy = 0;
  auto work = [&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return !todo.empty() || busy == 0; });
      if (todo.empty()) return;
      Listing* l = todo.back();
      todo.pop_back();
      ++busy;
      lk.unlock();
      list(*l);
      lk.lock();
      --busy;
      for (auto it = l->subs.rbegin(); it != l->subs.rend(); ++it) todo.push_back(it->get());
      cv.notify_all();
    }
  };
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < n; ++i) helpers.emplace_back(work);
  work();
}

}  // namespace

Result<Selection> Select(const rootdir::Root& root, const std::vector<std::string>& paths) {
  if (paths.size() > kMaxSelectPaths) {
    return fail(wrapWith(fmt::format("{}: {} paths, at most {}", ErrInvalidPath().what(), paths.size(), kMaxSelectPaths),
                         ErrInvalidPath()));
  }
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const auto& p : paths) {
    // Names in a snapshot are slash-separated whatever the system.
    const std::string slashed = rootdir::slashSeparated(p);
    std::string_view v = slashed;
    if (v.substr(0, 2) == "./") v.remove_prefix(2);
    std::string c = codec::pathClean(v);
    if (!rootdir::validPath(c)) {
      return fail(wrapWith(fmt::format("{}: {}", ErrInvalidPath().what(), gotext::quote(c)), ErrInvalidPath()));
    }
    cleaned.push_back(std::move(c));
  }

  Selection sel;
  std::set<std::string> taken;
  // Errors of reading one entry stop the selection as they are; only the
  // walk's own failures are wrapped.
  std::optional<Error> entryErr;
  auto visit = [&](std::string path, rootdir::FileInfo info) -> Status {
    if (path == ".") return {};
    // One walk visits each path once: only paths of several starts can
    // meet, and a large tree's set of names costs more than its walk.
    if (cleaned.size() > 1 && !taken.insert(path).second) return {};
    Entry e{std::move(path), std::move(info), {}};
    if (e.Info.isRegular()) {
      sel.bytes += e.Info.size;
    } else if (e.Info.isSymlink()) {
      auto target = root.readlink(e.Name);
      if (!target) {
        entryErr = target.error();
        return fail(target.error());
      }
      e.Link = std::move(*target);
    } else if (!e.Info.isDir()) {
      return {};
    }
    sel.entries.push_back(std::move(e));
    return {};
  };
  // In the order of a walk: each directory's entries by name, each
  // subdirectory's right after its own entry.
  std::function<Status(Listing&)> emit = [&](Listing& l) -> Status {
    if (l.err) return fail(*l.err);
    std::size_t sub = 0;
    for (rootdir::FileInfo& e : l.entries) {
      bool dir = e.isDir();
      std::string path = codec::pathJoin(l.path, e.name);
      if (auto st = visit(std::move(path), std::move(e)); !st) return st;
      if (dir) {
        if (auto st = emit(*l.subs[sub++]); !st) return st;
      }
    }
    return {};
  };
  for (const auto& start : cleaned) {
    auto walked = [&]() -> Status {
      auto info = root.lstat(start);
      if (!info) return fail(info.error());
      bool dir = info->isDir();
      if (auto st = visit(start, std::move(*info)); !st) return st;
      if (!dir) return {};
      Listing top;
      top.path = start;
      listTree(root, top);
      std::size_t count = 0;
      std::function<void(const Listing&)> tally = [&](const Listing& l) {
        count += l.entries.size();
        for (const auto& s : l.subs) tally(*s);
      };
      tally(top);
      sel.entries.reserve(sel.entries.size() + count);
      return emit(top);
    }();
    if (!walked) {
      if (entryErr) return fail(*entryErr);
      const auto* pe = walked.error().as<rootdir::PathError>();
      if (pe != nullptr && pe->err() == ENOENT && pe->path() == start) continue;
      return fail(walked.error().wrap(fmt::format("walk snapshot path {}", start)));
    }
  }
  return sel;
}

Result<std::unique_ptr<Checkout>> Snapshotter::CheckOut(const Context& ctx, const Grant& grant, const std::string& id,
                                                        const std::string& dir) {
  if (auto st = Restore(ctx, grant, id, dir, {}); !st) return fail(st.error());
  return std::unique_ptr<Checkout>();
}

Result<rootdir::Root> OpenRestoreDir(const std::string& dir, bool overwrite) {
  if (auto st = mkdirAll(dir, 0750); !st) return fail(st.error());
  auto root = rootdir::Root::open(dir);
  if (!root) return fail(root.error());
  if (!overwrite) {
    auto entries = root->readDir(".");
    if (!entries) {
      return fail(wrapWith(std::string(ErrRestoreDirNotEmpty().what()) + "\n" + entries.error().what(),
                           ErrRestoreDirNotEmpty(), entries.error()));
    }
    if (!entries->empty()) return fail(ErrRestoreDirNotEmpty());
  }
  return root;
}

Status RestoreDir(const rootdir::Root& root, const std::string& name, mode_t perm) {
  if (auto st = root.mkdirAll(name, 0755); !st) return st;
  return root.chmod(name, (perm & 0777) | 0700);
}

Status RestoreFile(const rootdir::Root& root, const std::string& name, mode_t perm, TimePoint mtime,
                   Reader& content) {
  // A restore mostly writes names that are free in directories it made: an
  // exclusive create there is the whole of the steps below in one system
  // call instead of six. Anything in the way, or a missing parent, takes
  // the steps.
  auto f = root.createExclusive(name, perm & 0777);
  if (!f) {
    if (auto st = makeParent(root, name); !st) return st;
    (void)root.remove(name);
    f = root.create(name, perm & 0777);
  }
  if (!f) return fail(f.error());
  if (auto* held = dynamic_cast<ViewReader*>(&content)) {
    // Bytes already in memory go out in one write, without a copy.
    if (auto st = f->write(held->rest()); !st) {
      (void)f->close();
      return st;
    }
  } else {
    // One copy buffer per thread: a restore writes many small files, and a
    // fresh buffer for each costs more than writing most of them.
    constexpr std::size_t kCopyBuffer = 256 << 10;
    thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    for (;;) {
      auto n = content.read(buf.get(), kCopyBuffer);
      if (!n) {
        (void)f->close();
        return fail(n.error());
      }
      if (*n == 0) break;
      if (auto st = f->write(std::string_view(buf.get(), *n)); !st) {
        (void)f->close();
        return st;
      }
    }
  }
  // Bits and times go through the open descriptor, so a link swapped in at
  // name after the create never redirects them.
  Status meta = f->chmod(perm & 0777);
  if (meta) meta = f->chtimes(mtime, mtime);
  Status closed = f->close();
  if (!closed) return closed;
  return meta;
}

Status RestoreSymlink(const rootdir::Root& root, const std::string& name, const std::string& target) {
  if (auto st = makeParent(root, name); !st) return st;
  (void)root.remove(name);
  return root.symlink(target, name);
}

}  // namespace kelvo::snapshot
