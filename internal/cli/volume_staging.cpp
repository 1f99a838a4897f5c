// The staging directories of the volume commands and their locks: a command
// holds its directory by a lock on a file inside it for as long as it runs,
// so the next command can tell what a killed run left behind (no one holds
// it) from what a live one uses.
#include <cerrno>

#include "internal/base/file.h"
#include "internal/cli/system/system.h"
#include "internal/cli/volume.h"
#include "internal/codec/path.h"

namespace kelvo::cli {

namespace {

constexpr std::string_view kStagingPrefix = "kelvo-volume-";
constexpr std::size_t kStagingSuffix = 6;  // mkdtemp's XXXXXX
constexpr const char* kLockName = "lock";

bool isStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + kStagingSuffix) return false;
  for (char c : name.substr(kStagingPrefix.size())) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

// Removes the held directory name of parent: everything in it but the lock
// first, then the lock, so that a sweep meanwhile finds it held, then lets
// go of the lock and removes the directory (Windows removes no directory
// while a file or the directory itself is open).
Status removeHeld(const rootdir::Root& parent, const std::string& name, system::lockHandle lock) {
  Status emptied = [&]() -> Status {
    auto dir = parent.openRoot(name);
    if (!dir) return fail(dir.error());
    auto entries = dir->readDir(".");
    if (!entries) return fail(entries.error());
    for (const rootdir::FileInfo& e : *entries) {
      if (e.name == kLockName) continue;
      if (auto st = dir->removeAll(e.name); !st) return st;
    }
    (void)dir->remove(kLockName);
    return {};
  }();
  system::unlock(lock);
  if (!emptied) return emptied;
  return parent.remove(name);
}

}  // namespace

void sweepStagingDirs() {
  std::string tmp = tempDir();
  auto parent = rootdir::Root::open(tmp);
  if (!parent) return;
  for (const std::string& name : system::listNames(tmp)) {
    if (!isStagingName(name)) continue;
    // Only our own directories; a link by that name is never followed.
    system::lockHandle lock = system::lockIn(tmp + "/" + name, kLockName, false, true);
    if (lock == system::kNoLock) continue;
    (void)removeHeld(*parent, name, lock);
  }
}

Result<std::unique_ptr<stagingDir>> stagingDir::make() {
  sweepStagingDirs();
  for (int tries = 0;; ++tries) {
    std::string tmpl = tempDir() + "/" + std::string(kStagingPrefix) + std::string(kStagingSuffix, 'X');
    if (!system::makeTempDir(tmpl)) return fail(pathError("mkdirtemp", tmpl, errno));
    system::lockHandle lock = system::lockIn(tmpl, kLockName, true, false);
    if (lock != system::kNoLock) return std::unique_ptr<stagingDir>(new stagingDir(tmpl, lock));
    int e = errno;
    // Lost to another command's sweep, which removes it: make another.
    if (e == ENOENT && tries < 100) continue;
    if (auto parent = rootdir::Root::open(codec::pathDir(tmpl))) (void)parent->removeAll(codec::pathBase(tmpl));
    return fail(pathError("lock", tmpl + "/" + kLockName, e));
  }
}

stagingDir::~stagingDir() {
  auto parent = rootdir::Root::open(codec::pathDir(path_));
  if (parent) {
    (void)removeHeld(*parent, codec::pathBase(path_), lock_);
  } else {
    system::unlock(lock_);
  }
}

}  // namespace kelvo::cli
