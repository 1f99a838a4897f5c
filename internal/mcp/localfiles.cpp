/*
 * Refuses paths in the credential and key directories by comparing the path with a list that
 * protectedDirs builds anew on each call from the homes the system's side names.
 */
#include "internal/mcp/localfiles.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "internal/mcp/localfiles_impl.h"

namespace kelvo::mcp {

std::vector<std::string> protectedDirs(const Registry& r) {
  std::vector<std::string> dirs;
  for (const std::string& home : detail::protectedHomes(r)) {
    auto abs = absolutePath(home);
    // A home that cannot be made absolute is kept as written, not dropped.
    std::string base = abs ? *abs : home;
    for (const char* dir : {".kelvo", ".ssh"}) {
      std::string d = detail::joinPath(base, dir);
      if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(std::move(d));
    }
  }
  return dirs;
}

Status refuseProtected(const Registry& r, const std::string& abs) {
  const std::string real = detail::resolved(abs);
  for (const std::string& dir : protectedDirs(r)) {
    std::string realDir = detail::resolved(dir);
    // Both forms count: abs may be a link into dir, and dir may itself be a link to the place abs
    // names.
    for (const std::string* p : {&abs, &real}) {
      if (detail::within(*p, dir) || detail::within(*p, realDir)) {
        return fail(errorf("{} lies in {}, which holds this machine's credentials and keys; the MCP tools do not "
                           "read or write there",
                           abs, dir));
      }
    }
  }
  return {};
}

}  // namespace kelvo::mcp
