/*
 * Reads the permission bits of a path itself, giving 0 both for a missing path and for a failed
 * lookup.
 */
#include "tests/support/files.h"

#include <filesystem>
#include <system_error>

namespace kelvo::testsupport {

unsigned modeOf(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0;
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
}

}  // namespace kelvo::testsupport
