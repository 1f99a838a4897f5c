// `kelvo config`: shows and changes the contexts of the contexts file. These
// commands work on the file alone and never talk to the server.
#pragma once

#include <memory>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "config" with get-contexts, current-context, use-context, set-context and
// view, in that order.
std::unique_ptr<command::Command> newConfigCmd(core::App& a);

// "set-context [NAME]": a context's project and server; NAME defaults to the
// current context. Fails with "context %q not found: `kelvo login` creates
// contexts" for a context the file lacks.
std::unique_ptr<command::Command> newSetContextCmd(core::App& a);

}  // namespace kelvo::cli
