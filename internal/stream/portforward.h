// Kubernetes port forwarding in its WebSocket channel form: one connection
// carries, for the i-th requested remote port, a data channel 2i and an
// error channel 2i+1, each opened by the server with the port as two
// little-endian bytes. The forwarder listens on local ports and carries
// each accepted connection over a WebSocket of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"

namespace kelvo::ws {
class Conn;
}

namespace kelvo::stream {

// The subprotocol of the channel form.
inline constexpr const char* kPortForwardProtocol = "v4.channel.k8s.io";

struct ForwardedPort {
  std::uint16_t local = 0;  // 0: any free port
  std::uint16_t remote = 0;
};

// LOCAL:REMOTE, :REMOTE (any local port) or PORT (the same on both sides),
// with kubectl's errors: "invalid port format '%s'", "error parsing local
// port '%s': %s", "error parsing remote port '%s': %s", "remote port must be
// > 0".
Result<std::vector<ForwardedPort>> parsePorts(const std::vector<std::string>& specs);

// Opens the WebSocket of one forwarded connection, bound to ctx.
using PortForwardDialer = std::function<Result<std::unique_ptr<ws::Conn>>(const Context& ctx)>;

class Forwarder {
 public:
  // A forwarder on one local address (an IP address, or "localhost" for
  // 127.0.0.1) for the port arguments in the order of the dialed
  // connection's channels; err goes to errTo. Errors: parsePorts',
  // "invalid address %q".
  static Result<std::unique_ptr<Forwarder>> create(PortForwardDialer dial, const std::string& address,
                                                   const std::vector<std::string>& ports, Writer& out, Writer& err,
                                                   printers::Sink errTo);
  ~Forwarder();

  // Listens on every port ("Forwarding from ADDR:LOCAL -> REMOTE" on out
  // for each; "Unable to listen on port %d: %s" on err for one that fails)
  // and serves each accepted connection ("Handling connection for LOCAL" on
  // out) until ctx ends, then returns ctx's cause once every connection is
  // closed. Error: "unable to listen on any of the requested ports: %s".
  // An error of one connection is written on err as "an error occurred
  // forwarding LOCAL -> REMOTE: %s" and ends only that connection.
  Status forwardPorts(const Context& ctx);

  // The local ports listened on, once forwardPorts has bound them.
  std::vector<std::uint16_t> localPorts() const;

  struct Impl;

 private:
  explicit Forwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::stream
