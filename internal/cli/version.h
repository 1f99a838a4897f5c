// `kelvo version`: the client's version on standard output.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "version": writes "kelvo VERSION\n" on Out; takes no arguments.
std::unique_ptr<command::Command> newVersionCmd(core::App& a);

}  // namespace kelvo::cli
