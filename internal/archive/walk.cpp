/*
 * Turns a source tree into the sorted list of regular files to pack, and reads the two ignore
 * files that shape it. A caller builds a matcher with loadIgnoreFiles and, where some directories
 * must stay out, their identities with dirIdentities; listSourceFiles then hands both to a Walker,
 * which descends depth first and gathers slash paths. The first failure ends the walk, and no
 * partial list is returned.
 */
#include "internal/archive/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "internal/archive/system.h"

namespace kelvo::archive {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads one ignore file of the root. A missing or unreadable one gives
// nothing. The file must be regular and at most kMaxIgnoreFile bytes: opened
// without blocking and read within that bound, a FIFO or a device in its
// place can neither stall packing nor feed it without end.
Result<std::optional<std::string>> readIgnoreFile(const std::string& path) {
  int fd = sys::openRead(path, false);
  // The one place that yields no value: once the file is open, each failure below is an error, so
  // a directory named .gitignore stops the load.
  if (fd < 0) return std::optional<std::string>();
  FdCloser closer{fd};
  sys::FileStatus st;
  if (!sys::fileStatus(fd, st)) return fail(newError(osErrorText("stat", path, errno)));
  if (!st.regular) return fail(errorf("{} is not a regular file", path));
  const auto tooLarge = [&] { return fail(errorf("{} is larger than {} MiB", path, kMaxIgnoreFile >> 20)); };
  if (st.size > kMaxIgnoreFile) return tooLarge();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(newError(osErrorText("read", path, errno)));
    }
    if (n == 0) break;
    // The file may have grown since its status was read.
    if (out.size() + static_cast<std::size_t>(n) > kMaxIgnoreFile) return tooLarge();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// Holds references to the arguments of listSourceFiles, so it must not outlive that call.
struct Walker {
  using Kind = sys::Dir::Kind;

  const Context& ctx;
  const std::string& root;
  const IgnoreMatcher& matcher;
  const std::vector<DirIdentity>& skip;
  std::vector<std::string> files;

  // Compares device and inode instead of names. A directory whose identity cannot be had counts as
  // not skipped.
  bool skipped(const sys::Dir& dir, const std::string& name) const {
    if (skip.empty()) return false;
    auto id = dir.identity(name);
    return id && std::find(skip.begin(), skip.end(), *id) != skip.end();
  }

  Status walkDir(const sys::Dir& dir, const std::string& rel) {
    auto children = dir.children(joinRoot(root, rel));
    if (!children) return fail(children.error());
    std::sort(children->begin(), children->end(),
              [](const sys::Dir::Child& a, const sys::Dir::Child& b) { return a.name < b.name; });
    for (sys::Dir::Child& c : *children) {
      if (auto err = ctx.err()) return fail(*err);
      // Tested before the kind and the matcher, so a plain file called .git is left out too and no
      // ignore pattern can bring one back.
      if (c.name == ".git" || c.name == ".kelvo") continue;
      std::string childRel = rel.empty() ? c.name : rel + "/" + c.name;
      Kind kind = c.kind;
      if (kind == Kind::unknown) {
        auto k = dir.kind(c.name, joinRoot(root, childRel));
        if (!k) return fail(k.error());
        kind = *k;
      }
      if (kind != Kind::directory && kind != Kind::regular) continue;
      // An ignored directory is never opened, so if build matches, a later pattern for
      // build/keep.txt has no effect.
      if (matcher.match(childRel, kind == Kind::directory)) continue;
      if (kind == Kind::directory && skipped(dir, c.name)) continue;
      if (kind == Kind::regular) {
        files.push_back(std::move(childRel));
        continue;
      }
      auto sub = sys::Dir::openChild(dir, c.name, joinRoot(root, childRel));
      if (!sub) return fail(sub.error());
      if (Status s = walkDir(*sub, childRel); !s) return s;
    }
    return {};
  }
};

}  // namespace

// An empty rel is tested first, so "." alone stays "." while "." with "a/b" gives "a/b". A root
// ending in a slash gets no second one: "/" and "etc" give "/etc".
std::string joinRoot(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  if (root.empty() || root == ".") return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

std::string osErrorText(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  // Lowers a capital first letter unless another capital follows, which keeps an abbreviation as
  // it is: "No such file" becomes "no such file".
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || !(msg[1] >= 'A' && msg[1] <= 'Z')))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += msg;
  return out;
}

Result<IgnoreMatcher> loadIgnoreFiles(const std::string& root) {
  IgnoreMatcher m;
  // The order matters: in the gitignore format a later pattern overrides an earlier one, so
  // .kelvoignore goes second.
  for (const char* name : {".gitignore", ".kelvoignore"}) {
    auto text = readIgnoreFile(joinRoot(root, name));
    if (!text) return fail(text.error());
    if (*text) m.addPatterns(**text);
  }
  return m;
}

std::vector<DirIdentity> dirIdentities(const std::vector<std::string>& paths) {
  std::vector<DirIdentity> out;
  for (const std::string& p : paths) {
    if (auto id = sys::dirIdentity(p)) out.push_back(*id);
  }
  return out;
}

Result<std::vector<std::string>> listSourceFiles(const Context& ctx, const std::string& root,
                                                 const IgnoreMatcher& matcher,
                                                 const std::vector<DirIdentity>& skip) {
  Walker w{ctx, root, matcher, skip, {}};
  if (auto err = ctx.err()) return fail(*err);
  auto top = sys::Dir::open(root.empty() ? "." : root, root);
  if (!top) return fail(top.error());
  if (Status s = w.walkDir(*top, ""); !s) return fail(s.error());
  // The walk visits each directory in name order, but "a.txt" must come
  // before "a/b": only the full slash paths give the archive's order.
  std::sort(w.files.begin(), w.files.end());
  // files is a member, not a local variable, so without std::move the whole vector would be
  // copied.
  return std::move(w.files);
}

}  // namespace kelvo::archive
