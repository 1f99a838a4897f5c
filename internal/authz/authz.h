// The scope vocabulary of the platform's access control and the scopes each
// organisation role grants. Built once at start-up; read-only afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::authz {

// A resource's plural name and ":read" or ":write", "*", "*:read", or one of
// the scopes of their own ("inference:invoke", "nodes:connect", ...).
using Scope = std::string;
// An organisation role: "viewer", "member", "admin" or "owner".
using Role = std::string;

// Resources members may write (27), organisation resources admins and owners
// may write (11), every read-write resource (38) and the read-only ones (4),
// each in its fixed order.
const std::vector<std::string>& projectResources();
const std::vector<std::string>& organizationResources();
const std::vector<std::string>& readWriteResources();
const std::vector<std::string>& readOnlyResources();

// Every valid scope word, sorted in byte order, without duplicates (86).
const std::vector<Scope>& Vocabulary();
// Membership in Vocabulary().
bool ValidScope(const Scope& s);
// The scopes of each role, each list its own copy.
const std::map<Role, std::vector<Scope>>& roleScopes();
// The admin list and "gradings:write" (43); no role grants it.
const std::vector<Scope>& gradingScopes();

// Builds the tables; from main, once.
Status init();

}  // namespace kelvo::authz
