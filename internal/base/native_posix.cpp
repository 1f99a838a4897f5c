#include "internal/base/native.h"

namespace kelvo {

// The system's paths are bytes; UTF-8 is what the tree makes of them.
std::filesystem::path nativePath(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string utf8Of(const std::filesystem::path& p) { return p.native(); }

}  // namespace kelvo
