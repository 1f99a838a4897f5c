// The network paths over which an attempt's node reaches the platform.
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"

namespace kelvo::attempts {

// "Private", "Public", "Direct", "Relayed" or "SSH".
using Path = std::string;

// Each path's wire number (Private 0 … SSH 4).
const std::map<Path, int>& paths();

// The errors of the node protocol that runs attempts; the gateway hands them
// on as they are. In order: "fenced", "attempt terminal", "not the winning
// allocation", "stale checkpoint sequence", "credential invalid, expired or
// revoked", "unsupported agent version", "protocol violation", "not found",
// "egress quota exceeded", "rate limited", "node stream not on this replica",
// "node session closed".
inline constexpr int kProtocolErrors = 12;
const Error& protocolError(int i);

Status init();

}  // namespace kelvo::attempts
