// What the emulator's discovery tells the MCP server about each kind: the
// tool gate words it supports, the states set_state may set, the actions
// request may request and the record subresources record may create (the
// x-kelvo-mcp-* keys of the group's resource list).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::emulator {

// Adds the x-kelvo-mcp-* lists of the kind (from the platform's table, none
// for a kind without one) to its resource entry.
void addMCPExtensions(std::string_view kind, nlohmann::json& resource);

}  // namespace kelvo::emulator
