// The command tree of kelvo: the root with its global flags, the top-level
// commands in their order of construction and the hand-off of Python app
// targets: the factory of the App's commands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
struct commandTree;
}

namespace kelvo::cli {

// Builds the whole tree for one invocation; every command keeps `a` and reads
// the session and flags only when it runs.
std::unique_ptr<command::Command> newRoot(core::App& a);

// The App's commands (its NewCommandTree): newRoot's tree, and the Python
// shortcut around it when the client has a Python runner.
core::commandTree newCommandTree(core::App& a);

// The root's flag error function: every flag-parsing error becomes a
// usageError with the same message.
Error flagError(command::Command& cmd, const Error& err);

// The Python shortcut of Run: "run", "deploy" or "serve" followed by a
// Python app target hands everything after the verb to the Python runner.
struct pythonCall {
  std::string verb;
  std::vector<std::string> args;
};
std::optional<pythonCall> pythonShortcut(const std::vector<std::string>& args);

// The runner of Python app targets; none while the client has none, and
// the shortcut is then left to the command tree.
using PythonRunner = std::function<Status(core::App& a, const kelvo::Context& ctx, const std::string& verb,
                                          const std::vector<std::string>& args)>;
PythonRunner pythonRunner();

}  // namespace kelvo::cli
