/*
 * Both directions go through win32::widen and win32::narrow, which replace what does not convert.
 */
#include "internal/base/native.h"

#include "internal/base/win32.h"

namespace kelvo {

std::filesystem::path nativePath(std::string_view utf8) { return std::filesystem::path(win32::widen(utf8)); }

std::string utf8Of(const std::filesystem::path& p) { return win32::narrow(p.native()); }

}  // namespace kelvo
