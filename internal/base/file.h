// Files that hold keys, settings and caches: read whole, written atomically
// as 0600 in 0700 directories whatever the umask, and changed under the
// lock file kubectl takes beside a file it changes (FILE.lock). On Windows
// "0600" and "0700" mean an access list that lets the owner alone in, and a
// file is replaced with MoveFileExW(MOVEFILE_REPLACE_EXISTING).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo {

class Clock;

// "OP PATH: cause" with the system's phrase for err in lower case, as Go's
// *PathError reads ("open /x: permission denied").
Error pathError(std::string_view op, std::string_view path, int err);

// The directory for temporary files: TMPDIR when set and not empty, else
// /tmp (Go's os.TempDir); on Windows the system's (TMP, TEMP, USERPROFILE or
// the Windows folder).
std::string tempDir();

// The whole file; nullopt when it does not exist. Other failures are
// "open PATH: cause" or "read PATH: cause".
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// Go's os.MkdirAll: creates path and its missing parents with perm (less
// the umask); an existing directory is fine. The parents are the path as
// written, never cleaned. Fails with "mkdir PATH: cause".
Status mkdirAll(const std::string& path, mode_t perm);

// Creates dir and its missing parents with mode 0700, whatever the umask.
// Every directory from root down to dir (both included) is set to 0700
// even when it existed wider; directories above root, and every existing
// one when dir does not lie below root (or root is empty), keep their mode.
// Returns the first failure ("mkdir PATH: cause", "chmod PATH: cause").
Status makePrivateDirs(const std::string& dir, const std::string& root = {});

// Writes data to path atomically with mode 0600 (temporary file in the same
// directory, fsync, rename; a symlinked path is replaced at its target),
// after makePrivateDirs of the target's directory with root. Returns the
// first failure.
Status writePrivateFile(const std::string& path, std::string_view data, const std::string& root = {});

// A new file PREFIX + six random letters and digits + SUFFIX, created
// exclusively with mode 0600 and open for reading and writing: fd is a
// descriptor of the C library (in binary mode on Windows), closed by the
// caller. Fails with "createtemp PREFIX*SUFFIX: cause".
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> createTempFile(const std::string& prefix, const std::string& suffix);

// Removes the temporary copies of path that writePrivateFile left when its
// process died between writing one and renaming it (".BASE.tmp-XXXXXX" beside
// the target, full copies of what path holds). Only the holder of path's
// lock may call it: a writer under the lock may have one in flight.
void removeStaleTemporaries(const std::string& path);

// The lock of one file while this process changes it: the file FILE.lock,
// created exclusively and removed when the lock goes.
class FileLock {
 public:
  FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lockFile(const std::string&, Clock&, const Context&, Duration, const std::string&);
  explicit FileLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Takes the lock of path (its directory made by makePrivateDirs with root),
// waiting on clock while another process holds it. Fails with ctx's cause
// when ctx ends first, with "open FILE.lock: file exists (another kelvo or
// kubectl is changing FILE; remove the lock file if none is)" once `limit`
// has passed, and with the error of creating the lock file otherwise.
Result<FileLock> lockFile(const std::string& path, Clock& clock, const Context& ctx,
                          Duration limit = std::chrono::seconds(30), const std::string& root = {});

}  // namespace kelvo
