#include "internal/cli/credentials.h"

#include <memory>

#include "internal/cli/exit.h"
#include "internal/command/command.h"

namespace kelvo::cli {

void refuseSession(command::Command& cmd) {
  auto session = std::make_shared<std::string>();
  cmd.flags().stringVar(*session, "session", "", "", "Not supported: an AgentRun has no session key").hidden = true;
  cmd.preRun = [session](command::Command& c, const std::vector<std::string>&) -> Status {
    if (!c.flags().changed("session")) return {};
    return fail(usageErrorOf(
        "--session is not supported: an AgentRun has no session key. Create the run with spec.keepAlive and "
        "continue it with `kelvo agentrun send NAME MESSAGE`"));
  };
}

}  // namespace kelvo::cli
