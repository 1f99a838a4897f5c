// `kelvo create`: objects from manifests (`create -f`, each created once,
// without apply's merge), from the typed generators (one subcommand per row
// of `generators`), and the plain JSON mints `create token` and `create
// invite`.
#pragma once

#include <memory>
#include <vector>

#include "internal/cli/generate.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The generator rows in the order `create` adds them; built at program
// start and only read afterwards.
extern const std::vector<generator> generators;

// The generator row of kind; a programming error when there is none.
const generator& generatorOf(std::string_view kind);

// "create -f FILE | create KIND NAME [flags]".
std::unique_ptr<command::Command> newCreateCmd(core::App& a);

// "token sa/NAME": mints a ServiceAccount API key and prints it once.
std::unique_ptr<command::Command> newCreateTokenCmd(core::App& a);

}  // namespace kelvo::cli
