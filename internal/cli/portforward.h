// port-forward: local TCP ports carried to a Job, Sandbox or Workspace over
// the platform's port-forward streams on a WebSocket.
#pragma once

#include <memory>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// Builds `port-forward` ("port-forward KIND/NAME LOCAL[:REMOTE]...").
std::unique_ptr<command::Command> newPortForwardCmd(core::App& a);

}  // namespace kelvo::cli
