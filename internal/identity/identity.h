// The identity service's reference data: the roles it hands out, the paths
// it serves, the forms of its names and secrets, and its not-found error.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/authz/authz.h"
#include "internal/base/error.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::identity {

// "owner", "admin" and "member", each to itself ("viewer" is not handed out).
const std::map<std::string, authz::Role>& roles();
// The API paths the identity service serves.
const std::set<std::string>& paths();
// 43 characters of the URL-safe Base64 alphabet (32 bytes, unpadded).
bool isToken43(std::string_view s);
// An RFC 1123 DNS label of at most 63 characters.
bool isDNSLabel(std::string_view s);
// The answer to a repeat of a keyed request that is still running.
inline constexpr std::string_view kIdempotencyInProgress =
    "a request with this Idempotency-Key is in progress; retry it";
// Not found: the database interface's no-rows error itself.
const Error& ErrNotFound();
const refdata::UUID& fixedID1();
const refdata::UUID& fixedID2();

Status init();

}  // namespace kelvo::identity
