// What the tools on the local machine's files share (upload_source,
// download_output, cp): absolute paths, and the refusal of the user's
// credentials and keys. Private to the MCP package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/mcp/registry.h"

namespace kelvo::mcp {

// The path made absolute against the working directory and cleaned.
Result<std::string> absolutePath(std::string_view path);

// The directory and the final name of an absolute path.
std::pair<std::string, std::string> splitPath(const std::string& abs);

// True when something has the name, a link not followed (a dangling one
// counts).
bool nameTaken(const std::string& abs);

// True when abs is a directory, links followed.
bool isDirectory(const std::string& abs);

// The regular file at abs opened for reading, without waiting on a FIFO
// or a device: its descriptor of the C library (binary on Windows), closed
// by the caller, and its size. Fails with "open SHOWN: cause" or "SHOWN is
// not a regular file".
struct LocalFile {
  int fd = -1;
  std::int64_t size = 0;
};
Result<LocalFile> openRegular(const std::string& abs, const std::string& shown);

// The directories no local-file tool reads or writes: .kelvo (contexts
// file, credentials) and .ssh (keys) of the registry's home and, when $HOME
// is unset or empty (a client that starts its servers with a trimmed
// environment), of this user's home in the password database as well.
std::vector<std::string> protectedDirs(const Registry& r);

// Fails with "%s lies in %s, which holds this machine's credentials and
// keys; the MCP tools do not read or write there" when the absolute path,
// as written or with its symbolic links resolved, is one of protectedDirs
// or lies below one; a model can then neither send the user's keys into a
// Sandbox nor overwrite them.
Status refuseProtected(const Registry& r, const std::string& abs);

// The files below protectedDirs by device and inode, so that a hard link
// elsewhere (or the same file reached through a bind mount) is known as
// what it is.
class ProtectedFiles {
 public:
  // The regular files below protectedDirs(r) as they are now, symbolic
  // links followed to their targets; unreadable parts are left out.
  static ProtectedFiles of(const Registry& r);

  // Fails with "%s is the same file as %s, which holds this machine's
  // credentials and keys; the MCP tools do not read or write there" when
  // the file open at fd is one of them. Judged on the descriptor, so a
  // file swapped in after the path was checked is judged as what is read.
  Status refuse(const std::string& abs, int fd) const;

 private:
  struct Identity {
    unsigned long long dev, ino;
    auto operator<=>(const Identity&) const = default;
  };
  std::map<Identity, std::string> files_;  // to the path of the file
};

// The source upload tool (sourcetool.cpp).
Result<Tool> sourceTool();

// The tools for the local machine, in the order of the table:
// upload_source, download_output, cp (filetools.cpp).
Result<std::vector<Tool>> stdioTools();

}  // namespace kelvo::mcp
