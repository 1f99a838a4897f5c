// The naming rules of external connections: repositories, commits and the
// hosts each managed database service serves from.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::connections {

// "owner/name" of letters, digits, "_", "." and "-".
bool isOwnerName(std::string_view s);
// 40 hexadecimal digits in either case (a full commit hash).
bool isCommitHash(std::string_view s);
// ConnectionType ("Neon", "Supabase") to the host suffixes its databases use.
const std::map<std::string, std::vector<std::string>>& hostSuffixes();

Status init();

}  // namespace kelvo::connections
