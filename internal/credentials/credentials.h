// Token kinds and the short tags that mark tokens of each kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace kelvo::credentials {

// A kind of token ("api_key", "invite", ...).
using Kind = std::string;

// Kind to tag (12 rows: two letters each, three for invites, all distinct).
const std::map<Kind, std::string>& tags();
// Tag to kind.
const std::map<std::string, Kind>& kindsByTag();

// Fills out with bytes from the operating system's secure random generator.
Status randomBytes(std::span<std::uint8_t> out);

Status init();

}  // namespace kelvo::credentials
