// The shell script that turns a fresh machine into a platform node: it
// fetches the node daemon, checks its digest, stores the bootstrap token and
// starts the daemon against the gateway.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::nodes {

// What the script is rendered from.
struct BootstrapInput {
  std::map<std::string, std::string> Digests;  // architecture → SHA-256 (hex)
  std::string AgentURL;                        // "ARCH" stands for the architecture
  std::string Token;
  std::string GatewayURL;
};

// A POSIX shell single-quoted literal of s: quotes inside become '\''.
std::string shellQuote(std::string_view s);

// The script for in. Every value is quoted; values holding CR, LF or NUL and
// architecture names outside [a-z0-9_]+ are refused, since the script would
// run them as commands.
Result<std::string> renderBootstrap(const BootstrapInput& in);

// Checks the script's skeleton; from main, once.
Status init();

}  // namespace kelvo::nodes
