// What a process may run in: its parent kinds with their identifier
// prefixes and short tags, and the form of a process's own identifiers.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::processes {

// "Sandbox", "Workspace" or "Job".
using ParentKind = std::string;

// Parent kind to the ID prefix of that kind ("sbx", "wsp", "job").
const std::map<ParentKind, std::string>& idPrefixes();
// Parent kind to its short tag ("sb", "ws", "job").
const std::map<ParentKind, std::string>& tags();
// A letter or "_" followed by letters, digits or "_".
bool isIdentifier(std::string_view s);

// Needs the identifier prefixes (ids::init) first.
Status init();

}  // namespace kelvo::processes
