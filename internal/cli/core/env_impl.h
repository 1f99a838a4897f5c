// What env.cpp shares with the system's hooks (env_posix.cpp,
// env_windows.cpp).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvo::cli::core::detail {

// Fails with "refusing to open URL: only http and https URLs are opened"
// unless url starts with "http://" or "https://", in any case: the browser
// opener starts nothing for it.
Status refuseOtherSchemes(const std::string& url);

}  // namespace kelvo::cli::core::detail
