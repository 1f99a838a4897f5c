// Text in the tree is UTF-8, paths included. The system's own forms are
// converted at the boundary: std::filesystem::path holds UTF-16 on Windows,
// where constructing one from a std::string, or string() of it, would go
// through the ANSI code page or throw on a byte that is not UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo {

// The path named by the UTF-8 text; never throws (on Windows, bytes that are
// not UTF-8 become U+FFFD; elsewhere the bytes are the path).
std::filesystem::path nativePath(std::string_view utf8);

// The UTF-8 text of p, as the tree handles paths; never throws (on Windows,
// a lone surrogate becomes U+FFFD).
std::string utf8Of(const std::filesystem::path& p);

}  // namespace kelvo
