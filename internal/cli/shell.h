// `shell`: an interactive terminal in a Sandbox, created first from the
// flags of `create sandbox` when it is not there; a Sandbox without a name
// is the shell's own and goes when the shell ends.
#pragma once

#include <memory>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "shell [sandbox/NAME] [flags] [-- COMMAND...]".
std::unique_ptr<command::Command> newShellCmd(core::App& a);

}  // namespace kelvo::cli
