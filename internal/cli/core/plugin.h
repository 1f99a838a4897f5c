// External plug-ins, which Run tries before the command tree: the App's
// LookPath finds them, and none disables them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {

class App;

// Runs "kelvo-WORD" from the PATH when the first argument names no command
// (and is not a flag, "help", "completion" or "__complete"). Returns the
// exit code and whether a plug-in handled the invocation; a program that
// cannot be started is reported on ErrOut and gives code 1.
std::pair<int, bool> runPlugin(App& a, command::Command& root, const std::vector<std::string>& args);

}  // namespace kelvo::cli::core
