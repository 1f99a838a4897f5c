#include "internal/cli/version.h"

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"

namespace kelvo::cli {

using core::App, core::noArgs;

std::unique_ptr<command::Command> newVersionCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("version", "Print the client version");
  cmd->args = noArgs;
  cmd->run = [&a](command::Command&, const std::vector<std::string>&) -> Status {
    // Needs no session; a failing stdout is not the version's concern.
    (void)a.out().write("kelvo " + a.Version + "\n");
    return {};
  };
  return cmd;
}

}  // namespace kelvo::cli
