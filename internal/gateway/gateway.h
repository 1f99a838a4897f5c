// The node gateway's reference data: the errors it answers with, the stream
// protocols of remote commands, and the resources processes run in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/processes/processes.h"

namespace kelvo::gateway {

// The node protocol's errors, the same values the attempts package defines.
const Error& ErrFenced();
const Error& ErrAttemptTerminal();
const Error& ErrNotWinningAllocation();
const Error& ErrStaleCheckpoint();
const Error& ErrCredentialInvalid();
const Error& ErrUnsupportedAgent();
const Error& ErrProtocolViolation();
const Error& ErrNotFound();
const Error& ErrEgressQuota();
const Error& ErrRateLimited();
const Error& ErrStreamNotHere();
const Error& ErrSessionClosed();

// One channel of a remote-command stream and who writes it.
struct Channel {
  std::string name;    // "stdin", "stdout", "stderr", "error", "resize"
  bool fromClient;     // read from the client (stdin, resize) or written to it
};
// The framing of a WebSocket subprotocol.
struct StreamProtocol {
  bool binary = true;
  std::vector<Channel> channels;  // by channel number
};
// "v5.channel.k8s.io" and "v4.channel.k8s.io" to their framing.
const std::map<std::string, StreamProtocol>& streamProtocols();

// Plural resource to the parent kind ("sandboxes" → "Sandbox"), and back.
const std::map<std::string, processes::ParentKind>& parentsByResource();
const std::map<processes::ParentKind, std::string>& resourcesByParent();

// Needs the attempts package first.
Status init();

}  // namespace kelvo::gateway
