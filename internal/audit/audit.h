// The audit log's naming rules: dotted action names, principal types, and
// the words that mark a field's value as too sensitive to record.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::audit {

// Two or more dot-separated lower-case parts ("job.create", "key.rotated_at").
bool isDottedName(std::string_view s);
// "User", "APIKey", "ServiceAccount", "OAuthClient", "PlatformAdmin", "System".
const std::set<std::string>& principalTypes();
// Whether a field name holds a word such as token, secret or password
// anywhere inside it, in any case.
bool isSensitiveName(std::string_view name);

Status init();

}  // namespace kelvo::audit
