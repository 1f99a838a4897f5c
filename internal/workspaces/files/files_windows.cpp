#include "internal/workspaces/files/files.h"

#include "internal/rootdir/rootdir.h"

namespace kelvo::files {

bool isLocal(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  // A colon names a drive ("C:x" is relative to that drive's folder) or a
  // stream of another file.
  if (path.find(':') != std::string_view::npos) return false;
  while (!path.empty()) {
    auto sep = path.find_first_of("/\\");
    std::string_view elem = path.substr(0, sep);
    if (elem == ".." || rootdir::windowsDeviceName(elem)) return false;
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return true;
}

}  // namespace kelvo::files
