// `kelvo describe`: everything the client knows about one object on one
// page, from its identity down to the events recorded about it; and the
// events section, which `kelvo events` prints as its listing too.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// "describe KIND/NAME" (or KIND NAME).
std::unique_ptr<command::Command> newDescribeCmd(core::App& a);

// The report of obj down to its conditions, with the placement of its
// newest Attempt when one is given (null: none). Never fails; write errors
// on standard output are passed over.
void describe(core::App& a, const nlohmann::json& obj, const nlohmann::json& attempt);
void describePlacement(core::App& a, const nlohmann::json& obj, const nlohmann::json& attempt);
void describeCost(core::App& a, const nlohmann::json& obj);
void describeResults(core::App& a, const nlohmann::json& obj);
void describeStranded(core::App& a, const nlohmann::json& obj);
void describeConditions(core::App& a, const nlohmann::json& obj);
// Lists the events about obj across all projects and prints them with
// printEvents; nothing when the events resource or the listing fails.
void describeEvents(core::App& a, const Context& ctx, core::getter& g, const nlohmann::json& obj);
// "Events: <none>", or "Events:" and the TYPE, REASON, AGE, MESSAGE table.
void printEvents(core::App& a, const nlohmann::json& events);

// The age of an event: the short human form of the time since its
// lastTime on the App's clock; "" without a lastTime in RFC 3339 form.
std::string eventAge(core::App& a, const nlohmann::json& event);

// One phase of an evaluation summary: "10 tasks · 9 passed (90.0%) · 1 errors".
std::string phaseLine(const nlohmann::json& phase);
// The text of each member's value (Go's %v of it).
std::map<std::string, std::string> stringify(const nlohmann::json& m);
// key=text pairs in key order, separated by blanks; "" for an empty map.
std::string kvs(const std::map<std::string, std::string>& m);
// The text of the value at path in m and true; "" and false when the path
// leads to no value.
std::pair<std::string, bool> nestedNumber(const nlohmann::json& m, const std::vector<std::string>& path);

}  // namespace kelvo::cli
