// What install.cpp takes from the system's side (install_posix.cpp,
// install_windows.cpp).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::mcp::detail {

// What has the name path, a link not followed. Fails with "lstat PATH:
// cause".
enum class Kind { none, file, other };
Result<Kind> kindAt(const std::string& path);

// A new file PREFIX + random letters and digits holding data, flushed to
// disk: private (0600), or with the permission bits of the file like when
// it names one (on Windows its access list); its path. Fails with "OP TMP:
// cause" for open, write, chmod, sync and close, and leaves nothing behind.
Result<std::string> writeTemp(const std::string& prefix, std::string_view data, const std::string& like);

// Renames from over to, which is replaced whatever it is (a link itself,
// not what it leads to). Fails with "rename TO: cause".
Status renameOver(const std::string& from, const std::string& to);

// Removes the file; a failure is ignored.
void removeFile(const std::string& path);

}  // namespace kelvo::mcp::detail
