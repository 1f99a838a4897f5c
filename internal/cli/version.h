// `kelvo version`: the client's version on standard output.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvo::cli {

class App;

// "version": writes "kelvo VERSION\n" on Out; takes no arguments.
std::unique_ptr<command::Command> newVersionCmd(App& a);

}  // namespace kelvo::cli
