/*
 * Looks up a kind in a fixed table and copies its lists of supported tools, states, requests and
 * records into the resource entry that discovery returns.
 */
#include "tests/platform/mcp.h"

#include <map>
#include <string>
#include <vector>

#include "internal/json/nlohmann.h"

namespace kelvo::emulator {

namespace {

// The rows of the table fill these by position, so the order of the fields must match the order of
// the lists there.
struct Gates {
  std::vector<std::string> tools, states, requests, records;
};

// Built once, on the first call. std::less<> lets find take the string_view without making a
// string of it.
const std::map<std::string, Gates, std::less<>>& table() {
  static const std::map<std::string, Gates, std::less<>> t = {
      {"Job",
       {{"logs", "wait", "outputs", "exec", "files", "estimate", "apply", "delete", "set_state", "request"},
        {"Running", "Suspended", "Cancelled", "Stopped"},
        {"restart"},
        {}}},
      {"Sandbox",
       {{"logs", "wait", "exec", "files", "estimate", "apply", "delete", "set_state"}, {"Running", "Stopped"}, {}, {}}},
      {"Workspace",
       {{"logs", "wait", "exec", "files", "estimate", "apply", "delete", "set_state", "request"},
        {"Running", "Stopped"},
        {"restart", "refresh-secrets"},
        {}}},
      {"Function", {{"logs", "wait", "estimate", "apply", "delete", "set_state"}, {"Running", "Stopped"}, {}, {}}},
      {"Agent", {{"logs", "wait", "apply", "delete", "set_state"}, {"Running", "Stopped"}, {}, {}}},
      {"AgentRun",
       {{"team", "wait", "outputs", "apply", "delete", "set_state", "record"},
        {"Cancelled"},
        {},
        {"messages", "team-controls"}}},
      {"TrainingJob", {{"wait", "estimate", "apply", "delete", "set_state"}, {"Running", "Suspended"}, {}, {}}},
      {"Volume", {{"apply", "delete"}, {}, {}, {}}},
      {"Secret", {{"apply", "delete"}, {}, {}, {}}},
  };
  return t;
}

}  // namespace

void addMCPExtensions(std::string_view kind, nlohmann::json& resource) {
  auto it = table().find(kind);
  // A kind without a row leaves the resource as it was.
  if (it == table().end()) return;
  const Gates& g = it->second;
  for (auto [key, list] : {std::pair{"x-kelvo-mcp-tools", &g.tools}, {"x-kelvo-mcp-states", &g.states},
                           {"x-kelvo-mcp-requests", &g.requests}, {"x-kelvo-mcp-records", &g.records}}) {
    // An empty list adds no key at all rather than an empty array: Volume gets x-kelvo-mcp-tools
    // and none of the other three.
    if (!list->empty()) resource[key] = *list;
  }
}

}  // namespace kelvo::emulator
