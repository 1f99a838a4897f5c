// `kelvo api-resources`: the kinds the server offers, fetched fresh.
#pragma once

#include <memory>

#include "internal/command/command.h"

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "api-resources": one table line per resource (each group and resource
// once, subresources left out), sorted; takes no arguments. Fails with the
// session error without an API key and with any discovery error, partial
// ones included, before printing anything.
std::unique_ptr<command::Command> newAPIResourcesCmd(core::App& a);

}  // namespace kelvo::cli
