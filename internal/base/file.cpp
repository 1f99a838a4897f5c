/*
 * Creates private directories and guards changes to a file across processes with a lock file
 * beside it. lockFile first makes the directory, then retries creating the lock file until it
 * succeeds, the limit passes or ctx ends; the returned FileLock owns the lock file and its
 * destructor removes it.
 */
#include "internal/base/file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "internal/base/clock.h"
#include "internal/base/file_impl.h"
#include "internal/base/native.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Lowers only a lone capital: "Permission denied" becomes "permission denied", while a phrase
// starting with "RPC" stays.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // The system's phrases read lower-case inside our messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

Status mkdirAll(const std::string& path, mode_t perm) { return detail::mkdirAllWith(path, perm, false); }

Status makePrivateDirs(const std::string& dir, const std::string& root) {
  if (auto s = detail::mkdirAllWith(dir, 0700, true); !s) return s;
  if (root.empty()) return {};
  fs::path base = nativePath(root).lexically_normal();
  fs::path rel = nativePath(dir).lexically_normal().lexically_relative(base);
  // A dir outside root stops here: /h/x seen from /h/a is ../x. Inside it, /h/a/b/c tightens /h/a,
  // /h/a/b and /h/a/b/c.
  if (rel.empty() || *rel.begin() == "..") return {};
  fs::path cur = base;
  if (auto s = detail::tighten(utf8Of(cur)); !s) return s;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    cur /= part;
    if (auto s = detail::tighten(utf8Of(cur)); !s) return s;
  }
  return {};
}

FileLock::~FileLock() {
  // An empty path means there is no lock file to remove.
  if (!path_.empty()) detail::removeLockFile(path_);
}

Result<FileLock> lockFile(const std::string& path, Clock& clock, const Context& ctx, Duration limit,
                          const std::string& root) {
  if (auto s = makePrivateDirs(detail::parentDir(path), root); !s) return fail(s.error());
  const std::string lock = path + ".lock";
  const TimePoint start = clock.now();
  // Short at first (the holder is one read-modify-write away from done),
  // longer while a holder takes its time.
  Duration pause = std::chrono::milliseconds(2);
  for (;;) {
    auto made = detail::createLockFile(lock);
    if (!made) return fail(made.error());
    if (*made) return FileLock(lock);
    // Checked after an attempt, so a zero limit still tries once.
    if (clock.since(start) >= limit) {
      return fail(errorf("open {}: file exists (another kelvo or kubectl is changing {}; remove the lock file if none is)",
                         lock, path));
    }
    if (!clock.sleep(ctx, pause)) return fail(ctx.cause().value_or(canceledError()));
    // The waits run 2, 4, 8, 16, 32 and then 50 ms.
    pause = std::min<Duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace kelvo
