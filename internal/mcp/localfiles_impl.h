// What localfiles.cpp takes from the system's side (localfiles_posix.cpp,
// localfiles_windows.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/registry.h"

namespace kelvo::mcp::detail {

// The homes whose .kelvo and .ssh are protected: the registry's home, else
// the environment's ($HOME; on Windows USERPROFILE), else "."; and when the
// environment names none, this user's home as the system keeps it (the
// password database; on Windows the profile folder).
std::vector<std::string> protectedHomes(const Registry& r);

// The absolute path base with the name name below it, cleaned.
std::string joinPath(const std::string& base, std::string_view name);

// The absolute path with every link resolved, as far as it exists.
std::string resolved(const std::string& abs);

// True when path is dir or lies below it (on Windows whatever the case of
// its letters, with either separator).
bool within(std::string_view path, std::string_view dir);

}  // namespace kelvo::mcp::detail
