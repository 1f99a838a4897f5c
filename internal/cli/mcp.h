// `kelvo mcp`: the MCP server of the platform's tools on standard input and
// output, for AI clients that start it as a subprocess.
#pragma once

#include <memory>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "mcp": resolves the session (an API key required), discovers the kinds,
// builds the registry with the local-machine tools and serves it until the
// client closes its end of the input (success) or the run is interrupted.
std::unique_ptr<command::Command> newMCPCmd(core::App& a);

}  // namespace kelvo::cli
