// The staging tree of the volume commands: grafting local files, removing,
// exporting, copying out and listing, every access through a rooted handle.
#include <cerrno>
#include <deque>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/system/system.h"
#include "internal/cli/volume.h"
#include "internal/codec/path.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/workspaces/files/files.h"

namespace kelvo::cli {

using core::usagef;

namespace {

constexpr std::size_t kCopyBuffer = 256 << 10;

Status copyAll(Reader& from, Writer& to) {
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = to.write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

// A reader that fails once ctx has ended, so an export or a copy to
// standard output stops at an interrupt instead of finishing a large file.
class untilDone final : public Reader {
 public:
  untilDone(const Context& ctx, Reader& in) : ctx_(ctx), in_(in) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (auto e = ctx_.err()) return fail(*e);
    return in_.read(buf, n);
  }

 private:
  const Context& ctx_;
  Reader& in_;
};

// Puts a link to target at name through a temporary name beside it, so that
// name is always the entry before or the new link.
Status symlinkOver(const rootdir::Root& to, const std::string& target, const std::string& name) {
  auto [within, base] = codec::pathSplit(name);
  for (int tries = 0;; ++tries) {
    std::string tmp = std::string(within) + files::partName(base);
    auto made = to.symlink(target, tmp);
    if (!made && rootdir::errnoOf(made.error()) == EEXIST && tries < 10000) continue;
    if (!made) return made;
    Status moved = to.rename(tmp, name);
    if (!moved) (void)to.remove(tmp);
    return moved;
  }
}

bool isLocalDir(const std::string& p) {
  system::PathInfo info;
  return system::statPath(p, true, info) && info.dir;
}

// One local entry to copy into the tree.
struct localEntry {
  rootdir::FileInfo info;
  std::function<Result<rootdir::File>()> open;
  std::function<Result<std::string>()> readlink;
};

// What the tree stands in for at p put in place before an operation meets
// it; nothing to do for a tree that holds its revision whole.
Status reveal(const tree& t, const std::string& p) { return t.stored ? t.stored->reveal(p) : Status{}; }
Status fetch(const tree& t, const std::string& p) { return t.stored ? t.stored->fetch(p) : Status{}; }
void replacing(const tree& t, const std::string& p) {
  if (t.stored) t.stored->replace(p);
}

// `put`: one local entry at a Volume path.
Status put(const tree& t, const localEntry& local, const std::string& vpath) {
  const rootdir::Root& root = t.root;
  const rootdir::FileInfo& info = local.info;
  if (auto st = reveal(t, vpath); !st) return st;
  if (info.isDir()) {
    if (auto there = root.lstat(vpath); there && !there->isDir()) {
      replacing(t, vpath);
      if (auto st = root.remove(vpath); !st) return st;
    }
    return root.mkdirAll(vpath, 0755);
  }
  if (info.isSymlink()) {
    auto target = local.readlink();
    if (!target) return fail(target.error());
    replacing(t, vpath);
    (void)root.remove(vpath);
    return root.symlink(*target, vpath);
  }
  if (!info.isRegular()) return {};
  auto src = local.open();
  if (!src) return fail(src.error());
  auto meta = src->stat();
  if (!meta) return fail(meta.error());
  replacing(t, vpath);
  if (auto st = root.remove(vpath); !st && !rootdir::isNotExist(st.error())) {
    return fail(wrapWith(fmt::format("replace {}: {}", vpath, st.error().what()), st.error()));
  }
  auto dst = root.createExclusive(vpath, meta->mode & 0777);
  if (!dst) return fail(dst.error());
  Status copied = copyAll(*src, *dst);
  Status closed = dst->close();
  if (!copied) return copied;
  if (!closed) return closed;
  return root.chtimes(vpath, meta->mtime, meta->mtime);
}

// A local file named by a host path, followed like any path (so never a
// link itself).
localEntry hostFile(const std::string& path, const rootdir::FileInfo& info) {
  return {info,
          [path]() -> Result<rootdir::File> {
            int fd = system::openRead(path);
            if (fd < 0) return fail(pathError("open", path, errno));
            return rootdir::File(fd, path);
          },
          [path]() -> Result<std::string> { return fail(pathError("readlink", path, EINVAL)); }};
}

// The path a link chain inside the tree ends at (at most 40 links).
Result<std::string> resolveInTree(const rootdir::Root& root, std::string p) {
  for (int hops = 0; hops < 40; ++hops) {
    auto info = root.lstat(p);
    if (!info) return fail(info.error());
    if (!info->isSymlink()) return p;
    auto target = root.readlink(p);
    if (!target) return fail(target.error());
    std::string next = target->starts_with("/") ? codec::pathClean(*target) : codec::pathJoin(codec::pathDir(p), *target);
    if (!rootdir::validPath(next)) return fail(rootdir::errPathEscapes());
    p = next;
  }
  return fail(newError("too many levels of symbolic links"));
}

// The elements of a clean slash path; none for ".".
std::deque<std::string> elementsOf(const std::string& p) {
  std::deque<std::string> out;
  if (p == ".") return out;
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t slash = std::min(p.find('/', at), p.size());
    out.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// p with the links among its elements resolved inside the tree, so that
// what is put through a link to a directory lands in that directory. A
// last element that is a link is followed only when it leads to a
// directory (else it is what the put replaces); from the first element that
// does not exist on, p is kept as it is, for the put to make. A link that
// leads out of the tree fails with errPathEscapes(), a chain of more than
// 40 links with "too many levels of symbolic links".
Result<std::string> throughLinks(const rootdir::Root& root, const std::string& p) {
  std::deque<std::string> rest = elementsOf(p);
  std::string done = ".";
  for (int hops = 0; !rest.empty();) {
    std::string next = codec::pathJoin(done, rest.front());
    auto info = root.lstat(next);
    if (!info && rootdir::isNotExist(info.error())) break;
    if (!info) return fail(info.error());
    auto stays = [&] {
      if (!info->isSymlink()) return true;
      if (rest.size() > 1) return false;
      auto to = root.stat(next);
      return !to || !to->isDir();
    };
    if (stays()) {
      done = next;
      rest.pop_front();
      continue;
    }
    if (++hops > 40) return fail(newError("too many levels of symbolic links"));
    auto target = root.readlink(next);
    if (!target) return fail(target.error());
    std::string resolved = codec::pathClean(target->starts_with("/") ? *target : codec::pathJoin(done, *target));
    if (!rootdir::validPath(resolved)) {
      return fail(wrapWith(fmt::format("{}: {}", next, rootdir::errPathEscapes().what()), rootdir::errPathEscapes()));
    }
    rest.pop_front();
    std::deque<std::string> more = elementsOf(resolved);
    rest.insert(rest.begin(), more.begin(), more.end());
    done = ".";
  }
  for (const std::string& e : rest) done = codec::pathJoin(done, e);
  return done;
}

}  // namespace

std::string volumePath(std::string_view typed) {
  std::string p = "/" + system::slashPath(typed);
  std::string clean = codec::pathClean(p);
  clean.erase(0, 1);
  return clean.empty() ? "." : clean;
}

Error notInVolume(std::string_view typed) { return errorf("{}: no such file or directory in the Volume", typed); }

std::string bytesIEC(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int k = 1;
  double unit = 1024.0;
  while (k < 6 && static_cast<double>(n) >= unit * 1024.0) {
    unit *= 1024.0;
    ++k;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / unit, "KMGTPE"[k - 1]);
}

Result<tree> openTree(const std::string& dir) {
  auto root = rootdir::Root::open(dir);
  if (!root) return fail(root.error());
  return tree{dir, std::move(*root)};
}

Status tree::graft(const Context& ctx, const std::string& local, const std::string& remote, bool extract,
                   const volumes::ExtractLimits& lim) {
  system::PathInfo st;
  if (!system::statPath(local, true, st)) return fail(pathError("stat", local, errno));
  if (auto s = reveal(*this, volumePath(remote)); !s) return s;
  auto real = throughLinks(root, volumePath(remote));
  if (!real) return fail(real.error());
  const std::string& dest = *real;
  if (extract) {
    if (st.dir) return fail(usagef("--extract needs an archive file; {} is a directory", local));
    if (auto s = root.mkdirAll(dest, 0755); !s) return s;
    auto into = root.openRoot(dest);
    if (!into) return fail(into.error());
    volumes::BeforeMember before;
    if (stored) {
      before = [&](const std::string& path, volumes::MemberUse use) -> Status {
        std::string vpath = codec::pathJoin(dest, path);
        if (use == volumes::MemberUse::Read) return stored->fetch(vpath);
        if (auto s = stored->reveal(vpath); !s) return s;
        if (use == volumes::MemberUse::Replace) stored->replace(vpath);
        return {};
      };
    }
    return volumes::Extract(ctx, local, *into, lim, before).second;
  }
  if (st.dir) {
    auto src = rootdir::Root::open(local);
    if (!src) return fail(src.error());
    const rootdir::Root& from = *src;
    return from.walk(".", [&](const std::string& path, const rootdir::FileInfo& info) -> Result<rootdir::WalkAction> {
      if (auto e = ctx.err()) return fail(*e);
      localEntry entry{info, [&from, path] { return from.openRead(path); }, [&from, path] { return from.readlink(path); }};
      if (auto s = put(*this, entry, codec::pathJoin(dest, path)); !s) return fail(s.error());
      return rootdir::WalkAction::Continue;
    });
  }
  std::string landing = dest;
  auto there = root.stat(dest);
  std::string name = codec::pathBase(system::slashPath(local));
  if (dest == "." || system::slashPath(remote).ends_with("/") || (there && there->isDir())) {
    landing = codec::pathJoin(dest, name);
  }
  std::string parent = codec::pathDir(landing);
  if (parent != ".") {
    if (auto s = root.mkdirAll(parent, 0755); !s) return s;
  }
  rootdir::FileInfo info;
  info.name = name;
  info.mode = st.mode;
  info.size = st.size;
  return put(*this, hostFile(local, info), landing);
}

Status tree::remove(const std::string& path) {
  std::string p = volumePath(path);
  if (p == ".") return fail(usagef("rm needs a path; kelvo volume clear empties the whole Volume"));
  if (auto s = reveal(*this, codec::pathDir(p)); !s) return s;
  if (!root.lstat(p)) return fail(notInVolume(path));
  replacing(*this, p);
  return root.removeAll(p);
}

Status tree::exportTo(const Context& ctx, const std::string& remote, const std::string& local, bool force) {
  std::string src = volumePath(remote);
  if (auto s = reveal(*this, codec::pathDir(src)); !s) return s;
  if (!root.lstat(src)) return fail(notInVolume(remote));
  if (auto s = fetch(*this, src); !s) return s;
  std::string dst = system::slashPath(local);
  if (src != "." && (isLocalDir(dst) || dst.ends_with("/"))) {
    dst = (dst.ends_with("/") ? dst : dst + "/") + codec::pathBase(src);
  }
  while (dst.size() > 1 && dst.back() == '/') dst.pop_back();
  std::string parent = codec::pathDir(dst);
  std::string base = codec::pathBase(dst);
  if (parent != ".") {
    if (auto s = mkdirAll(parent, 0750); !s) return s;
  }
  auto out = rootdir::Root::open(parent);
  if (!out) return fail(out.error());
  const rootdir::Root& to = *out;
  return root.walk(src, [&](const std::string& path, const rootdir::FileInfo& info) -> Result<rootdir::WalkAction> {
    if (auto e = ctx.err()) return fail(*e);
    std::string rest = src == "." ? (path == "." ? "" : path) : path.substr(src.size());
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    std::string target = codec::pathJoin(base, rest);
    if (info.isDir()) {
      if (auto s = to.mkdirAll(target, 0750); !s) return fail(s.error());
      return rootdir::WalkAction::Continue;
    }
    if (to.lstat(target) && !force) {
      return fail(errorf("{} exists; pass --force to overwrite it", codec::pathJoin(parent, target)));
    }
    if (std::string tp = codec::pathDir(target); tp != ".") {
      if (auto s = to.mkdirAll(tp, 0750); !s) return fail(s.error());
    }
    // What replaces a local file is written beside it and renamed over it
    // when whole: a full disk or a kill leaves the old file, never a part.
    // Only an (empty) directory in the way goes first.
    if (auto there = to.lstat(target); there && there->isDir()) (void)to.remove(target);
    if (info.isSymlink()) {
      auto link = root.readlink(path);
      if (!link) return fail(link.error());
      if (auto s = symlinkOver(to, *link, target); !s) return fail(s.error());
    } else if (info.isRegular()) {
      auto in = root.openRead(path);
      if (!in) return fail(in.error());
      untilDone body(ctx, *in);
      files::WriteOptions whole;
      whole.perm = info.mode & 0777;
      if (auto w = files::writeAtomically(to, target, body, whole); !w) return fail(w.error());
    }
    return rootdir::WalkAction::Continue;
  });
}

Status tree::cat(const Context& ctx, const std::string& remote, Writer& w) {
  std::string src = volumePath(remote);
  if (auto s = reveal(*this, src); !s) return s;
  auto info = root.stat(src);
  if (!info) return fail(notInVolume(remote));
  if (!info->isRegular()) return fail(usagef("{} is a directory; download it to a local path instead of -", remote));
  auto real = resolveInTree(root, src);
  if (!real) return fail(real.error());
  if (auto s = fetch(*this, *real); !s) return s;
  auto f = root.openRead(*real);
  if (!f) return fail(f.error());
  untilDone body(ctx, *f);
  return copyAll(body, w);
}

Status tree::list(const std::string& path, Writer& w, printers::Sink to) {
  std::string src = volumePath(path);
  if (auto s = reveal(*this, src); !s) return s;
  auto info = root.lstat(src);
  if (!info) return fail(notInVolume(path));
  std::string dir = src;
  std::vector<rootdir::FileInfo> entries;
  if (info->isDir()) {
    auto listed = root.readDir(src);
    if (!listed) return fail(listed.error());
    entries = std::move(*listed);
  } else {
    dir = codec::pathDir(src);
    info->name = codec::pathBase(src);
    entries.push_back(*info);
  }
  tabwriter::TabWriter tw(w, 0, 8, 2, ' ', 0);
  std::string table = "NAME\tSIZE\n";
  for (const rootdir::FileInfo& e : entries) {
    // A name may hold a line feed; cut there, its row stays one line.
    std::string name = printers::shownCell(e.name, to);
    if (e.isDir()) {
      table += name + "/\t-\n";
    } else if (e.isSymlink()) {
      auto target = root.readlink(codec::pathJoin(dir, e.name));
      table += name + " -> " + printers::shownCell(target ? *target : "", to) + "\t-\n";
    } else {
      std::optional<std::int64_t> size = stored ? stored->storedSize(codec::pathJoin(dir, e.name)) : std::nullopt;
      table += name + "\t" + bytesIEC(size.value_or(e.size)) + "\n";
    }
  }
  if (auto s = tw.write(table); !s) return s;
  return tw.flush();
}

}  // namespace kelvo::cli
