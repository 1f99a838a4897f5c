// `kelvo wait`: until one object meets a condition, a JSONPath value, or is
// deleted; a time-out exits with 124.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cli/watch.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The default of --timeout.
inline constexpr Duration kDefaultWaitTimeout = std::chrono::minutes(30);

// The done check of a --for text: "condition=NAME[=STATUS]" (STATUS "True"
// when empty; both compared without letter case), "jsonpath={.path}=VALUE"
// (the first value found must equal VALUE exactly), or "delete", which gives
// an empty check. Anything else is a usage error.
Result<doneCheck> waitMatcher(std::string_view forText);

// "wait KIND/NAME --for=...": prints "KIND/NAME condition met" when a
// condition or value wait succeeds, nothing for a deletion wait; a time-out
// fails with exit code 124.
std::unique_ptr<command::Command> newWaitCmd(core::App& a);

}  // namespace kelvo::cli
