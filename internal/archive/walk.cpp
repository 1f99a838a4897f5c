#include "internal/archive/walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo::archive {
namespace {

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d != nullptr) ::closedir(d);
  }
};

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads one ignore file of the root. A missing or unreadable one gives
// nothing. The file must be regular and at most kMaxIgnoreFile bytes: opened
// without blocking and read within that bound, a FIFO or a device in its
// place can neither stall packing nor feed it without end.
Result<std::optional<std::string>> readIgnoreFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::optional<std::string>();
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(newError(osErrorText("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", path));
  const auto tooLarge = [&] { return fail(errorf("{} is larger than {} MiB", path, kMaxIgnoreFile >> 20)); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIgnoreFile) return tooLarge();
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

struct Walker {
  const Context& ctx;
  const std::string& root;
  const IgnoreMatcher& matcher;
  const std::vector<DirIdentity>& skip;
  std::vector<std::string> files;

  bool skipped(int dirFd, const std::string& name) const {
    if (skip.empty()) return false;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    DirIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return std::find(skip.begin(), skip.end(), id) != skip.end();
  }

  Status walkDir(int parentFd, const char* openName, const std::string& rel) {
    if (auto err = ctx.err()) return fail(*err);
    int fd = ::openat(parentFd, openName, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW));
    if (fd < 0) return fail(newError(osErrorText("open", joinRoot(root, rel), errno)));
    DirCloser dir{::fdopendir(fd)};
    if (dir.d == nullptr) {
      int e = errno;
      ::close(fd);
      return fail(newError(osErrorText("open", joinRoot(root, rel), e)));
    }
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    for (;;) {
      errno = 0;
      dirent* de = ::readdir(dir.d);
      if (de == nullptr) {
        if (errno != 0) return fail(newError(osErrorText("readdirent", joinRoot(root, rel), errno)));
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      children.push_back(Child{std::string(name), de->d_type});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    for (Child& c : children) {
      if (auto err = ctx.err()) return fail(*err);
      if (c.name == ".git" || c.name == ".kelvo") continue;
      unsigned char type = c.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return fail(newError(osErrorText("lstat", joinRoot(root, rel.empty() ? c.name : rel + "/" + c.name), errno)));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type != DT_DIR && type != DT_REG) continue;
      std::string childRel = rel.empty() ? c.name : rel + "/" + c.name;
      if (matcher.match(childRel, type == DT_DIR)) continue;
      if (type == DT_DIR && skipped(fd, c.name)) continue;
      if (type == DT_REG) {
        files.push_back(std::move(childRel));
      } else if (Status s = walkDir(fd, c.name.c_str(), childRel); !s) {
        return s;
      }
    }
    return {};
  }
};

}  // namespace

std::string joinRoot(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  if (root.empty() || root == ".") return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

std::string osErrorText(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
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
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
  }
  return out;
}

Result<std::vector<std::string>> listSourceFiles(const Context& ctx, const std::string& root,
                                                 const IgnoreMatcher& matcher,
                                                 const std::vector<DirIdentity>& skip) {
  Walker w{ctx, root, matcher, skip, {}};
  if (Status s = w.walkDir(AT_FDCWD, root.empty() ? "." : root.c_str(), ""); !s) return fail(s.error());
  // The walk visits each directory in name order, but "a.txt" must come
  // before "a/b": only the full slash paths give the archive's order.
  std::sort(w.files.begin(), w.files.end());
  return std::move(w.files);
}

}  // namespace kelvo::archive
