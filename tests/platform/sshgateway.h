// The emulator's Workspace SSH side: SSHKey objects registered with their
// OpenSSH fingerprint (and, for tests with a real sshd, appended to its
// authorized-keys file), and the SSH gateway's WebSocket routes of
// Workspaces and reserved hosts, which answer 503 while a Workspace starts
// and then pass the upgrade on to a WebSocket-to-TCP bridge (websockify in
// front of sshd), so the handshake and frames come from that peer, or bridge
// the WebSocket to sshd themselves (for benchmarks, which measure the client
// and not the peer).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace kelvo::emulator {

class Server;

struct SSHGatewayOptions {
  // "HOST:PORT" on loopback that upgraded connections are passed on to.
  std::string target;
  // "HOST:PORT" on loopback (sshd) that the gateway bridges the WebSocket
  // to itself, as the platform's does; when set, target is not used.
  std::string bridge;
  // 503 answers a Workspace that is not Running gets before it runs.
  int startingAnswers = 2;
  // The Retry-After of those answers.
  std::string retryAfter = "0";
  // A file each registered key's public key line is appended to; empty:
  // none.
  std::string authorizedKeys;
  // The host key of the sshd behind the gateway ("ssh-ed25519 AAAA..."):
  // a Workspace that runs without status.connect.ssh is given one, its host
  // NAME.PROJECT.<hostDomain> and this key, as the platform publishes the
  // address and key of its Workspaces. Empty: Workspaces keep what they
  // were put with.
  std::string hostKey;
  std::string hostDomain = "acme.kelvo";
};

// What the gateway saw; thread-safe.
class SSHGateway {
 public:
  // Upgrades passed on and 503 answers given.
  std::size_t tunnels() const;
  std::size_t starting() const;

  struct State;
  std::shared_ptr<State> state;
};

// The OpenSSH SHA-256 fingerprint of an authorized-keys line, "" when it
// does not hold a key.
std::string fingerprintOf(const std::string& publicKey);

SSHGateway installSSHGateway(Server& server, SSHGatewayOptions o);

}  // namespace kelvo::emulator
