// What file.cpp takes from the system's implementation (file_posix.cpp,
// file_windows.cpp).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace kelvo::detail {

// Go's os.MkdirAll, the parents as written; with tightenCreated every
// directory made is private (0700 whatever the umask; on Windows its owner's
// alone).
Status mkdirAllWith(const std::string& path, mode_t perm, bool tightenCreated);

// Makes the existing directory private, as mkdirAllWith makes new ones.
// Fails with "stat DIR: cause" or "chmod DIR: cause".
Status tighten(const std::string& dir);

// Creates path as a new private empty file: true, or false when something
// already has the name; "open PATH: cause" for any other failure.
Result<bool> createLockFile(const std::string& path);

// Removes the lock file; a failure is ignored.
void removeLockFile(const std::string& path);

// The directory of path, as the system separates names (Go's filepath.Dir).
std::string parentDir(const std::string& path);

}  // namespace kelvo::detail
