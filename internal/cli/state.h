// The commands that steer an object through the platform's two conventions:
// a desired state written into spec.state (suspend, resume, cancel, start,
// stop) and a request annotation "kelvo.dev/ACTION-requested-at" stamped
// with the time of the request (`request`, and `rollout restart`). Acting
// on either is the server's business; each command is one merge patch.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The actions `request` accepts, in the order help and errors list them.
inline constexpr std::array<std::string_view, 9> kRequestActions{
    "restart", "refresh-secrets", "reload-sinks", "verify", "resend", "start", "reimport", "approve-burst", "drain"};

// suspend, resume, cancel, start and stop, in that order: "VERB KIND/NAME".
std::vector<std::unique_ptr<command::Command>> newStateCmds(core::App& a);

// "request ACTION KIND/NAME".
std::unique_ptr<command::Command> newRequestCmd(core::App& a);

// "rollout" with its one subcommand "restart KIND/NAME".
std::unique_ptr<command::Command> newRolloutCmd(core::App& a);

// Sends the request annotation for action (one of kRequestActions, else the
// usage error "unknown action %q: use one of …" before anything else) to
// the object args name and prints "KIND/NAME ACTION requested".
Status request(core::App& a, command::Command& cmd, std::string_view action, const std::vector<std::string>& args);

}  // namespace kelvo::cli
