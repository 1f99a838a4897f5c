// A program that stands in for a plug-in in the core's tests.
#pragma once

#include <string>
#include <vector>

namespace kelvo::cli::testing {

struct PluginStandIn {
  std::string program;            // a full path
  std::vector<std::string> args;  // with these it exits with the code asked
};

// sh -c "exit CODE" on POSIX, the system's cmd /d /c "exit CODE" on Windows.
PluginStandIn exitingPlugin(int code);

}  // namespace kelvo::cli::testing
