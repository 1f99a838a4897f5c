/*
 * Decides from the text alone, without touching the disk, whether a slash-separated path is local;
 * even "a/../b" is refused.
 */
#include "internal/workspaces/files/files.h"

namespace kelvo::files {

bool isLocal(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace kelvo::files
