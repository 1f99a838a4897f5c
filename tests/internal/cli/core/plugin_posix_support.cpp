/*
 * Builds a shell command that does nothing but exit with the code.
 */
#include "tests/internal/cli/core/plugin_support.h"

namespace kelvo::cli::testing {

PluginStandIn exitingPlugin(int code) { return {"/bin/sh", {"-c", "exit " + std::to_string(code)}}; }

}  // namespace kelvo::cli::testing
