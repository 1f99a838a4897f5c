// What rootdir_posix.cpp and rootdir_windows.cpp share. Included by those
// files alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::rootdir::detail {

// The most links stat() follows.
inline constexpr int kMaxLinks = 40;

// "OP NAME: REASON" for errno value err; escapeErr's cause is
// errPathEscapes().
Error pathErr(std::string_view op, std::string_view name, int err);
Error escapeErr(std::string_view op, std::string_view name);

// Whether a cleaned name is rooted or climbs above the root.
bool escapes(const std::string& clean);

// The elements of a cleaned name; none for ".".
std::vector<std::string_view> splitPath(std::string_view clean);

}  // namespace kelvo::rootdir::detail
