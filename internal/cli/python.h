// Python app targets: an App defined with the platform's Python SDK runs in
// the SDK's runner, a child process that borrows our streams and environment
// and whose exit status becomes ours. The client never reads the file.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The verbs whose next word may be a Python app target.
inline constexpr std::array<std::string_view, 3> pythonVerbs = {"run", "deploy", "serve"};

// True for "run", "deploy" and "serve".
bool isPythonVerb(std::string_view word);

// A Python app target ends with ".py" or contains ".py::" (a file and a
// function in it, app.py::main); case-sensitive.
bool isPythonTarget(std::string_view arg);

// Runs the SDK's runner: "python3" (or "python" when a.LookPath is set and
// does not find "python3") with "-m", "kelvo._app", verb and args, on the
// App's streams and the whole environment; killed when ctx ends. Returns
// success for status 0, a silent exitError with the status for any other,
// "signal: NAME" when a signal ended it, and the start error when it could
// not be started.
Status runPython(core::App& a, const kelvo::Context& ctx, const std::string& verb,
                 const std::vector<std::string>& args);

// The `deploy` or `serve` command: one argument, which must be a Python app
// target (a usage error otherwise), handed to runPython with the verb.
std::unique_ptr<command::Command> newPythonCmd(core::App& a, const std::string& verb);

}  // namespace kelvo::cli
