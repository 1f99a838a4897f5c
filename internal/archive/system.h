// What packing takes from the system (system_posix.cpp, system_windows.cpp):
// files opened for reading as descriptors of the C library, their status,
// and directories walked without following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/archive/walk.h"
#include "internal/base/error.h"

namespace kelvo::archive::sys {

// Opens path for reading without blocking on a FIFO or a device, as a
// descriptor of the C library (in binary mode on Windows). With noFollow a
// final symbolic link is not followed (nor, on Windows, any reparse point):
// the open fails, or gives what fileStatus calls no regular file. -1 with
// errno set when it fails.
int openRead(const std::string& path, bool noFollow);

struct FileStatus {
  bool regular = false;
  std::uint32_t perm = 0;  // the permission bits; on Windows 0444 read-only, else 0666
  std::uint64_t size = 0;
};

// The status of an open file; false with errno set.
bool fileStatus(int fd, FileStatus& out);

// The identity of the directory at path, links followed; nullopt for
// anything else, or when it cannot be read.
std::optional<DirIdentity> dirIdentity(const std::string& path);

// An open directory of the walk.
class Dir {
 public:
  // Links and special files are "other"; "unknown" where the listing does
  // not say.
  enum class Kind { directory, regular, other, unknown };
  struct Child {
    std::string name;
    Kind kind;
  };

  // The directory at path, links followed, or the child name of parent,
  // where a link is refused. Fail with "open SHOWN: cause".
  static Result<Dir> open(const std::string& path, const std::string& shown);
  static Result<Dir> openChild(const Dir& parent, const std::string& name, const std::string& shown);

  Dir(Dir&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = nullptr; }
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  ~Dir();

  // The entries other than "." and "..", in the system's order. Fails with
  // "readdirent SHOWN: cause".
  Result<std::vector<Child>> children(const std::string& shown) const;

  // The kind of the child name, a link not followed, for one the listing
  // left unknown. Fails with "lstat SHOWN: cause".
  Result<Kind> kind(const std::string& name, const std::string& shown) const;

  // The identity of the child name, a link not followed; nullopt when it
  // cannot be read.
  std::optional<DirIdentity> identity(const std::string& name) const;

 private:
  Dir(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;      // the system's handle of the open directory
  std::string path_;  // where the system needs a name to reach the children
};

}  // namespace kelvo::archive::sys
