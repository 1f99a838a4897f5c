// The WebSocket client shared by the streams to running work (attach,
// port-forward) and the SSH proxy: a dialer with TLS (host names verified),
// proxies from the environment through CONNECT, a handshake limit and the
// answer of a declined upgrade kept whole; and a connection whose blocking
// calls may come from several threads. A message on its own goes straight
// between the caller's thread and the socket; a stream is read ahead of
// the callers and written behind them on threads of the connection's own.
// Boost stays inside the .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/transport.h"

namespace kelvo {
class Clock;
}

namespace kelvo::ws {

// The standard close codes this client names.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseNoStatus = 1005;
inline constexpr int kCloseAbnormal = 1006;

// The answer of a server that did not switch protocols (any status but
// 101): status, its reason phrase, the fields and the body (at most
// DialOptions::maxErrorBody bytes of it). Text: "websocket: bad handshake".
class DialError final : public ErrorNode {
 public:
  DialError(int status, std::string reason, transport::Header header, std::string body)
      : status_(status), reason_(std::move(reason)), header_(std::move(header)), body_(std::move(body)) {}
  std::string text() const override { return "websocket: bad handshake"; }
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const transport::Header& header() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string reason_;
  transport::Header header_;
  std::string body_;
};

// The end of a connection as read: the peer's close frame (a frame without
// a code reads as 1005) or a connection lost without one (1006). Text as
// gorilla/websocket writes it: "websocket: close 1006 (abnormal closure):
// unexpected EOF".
class CloseError final : public ErrorNode {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

struct DialOptions {
  // Fields sent with the upgrade request, after the handshake's own; names
  // and values are checked as the HTTP transport checks them (nothing is
  // sent when one is unfit). No User-Agent is sent unless given here.
  transport::Header header;
  // Offered as Sec-WebSocket-Protocol, in this order; none: the field is
  // not sent.
  std::vector<std::string> protocols;
  // The longest the connection, proxy tunnel, TLS and upgrade may take
  // together, on `clock` (the real clock when unset).
  Duration handshakeTimeout = std::chrono::seconds(45);
  std::shared_ptr<Clock> clock;
  // CA bundle file and directory; SSL_CERT_FILE and SSL_CERT_DIR when
  // empty, else the system's store.
  std::string caFile;
  std::string caDir;
  // Proxy settings; read from the environment when not given. Loopback
  // addresses are never proxied.
  std::optional<transport::ProxyEnv> proxy;
  // The most of a declined upgrade's body kept.
  std::size_t maxErrorBody = 1 << 20;
  // The largest message read; a larger one fails the read.
  std::size_t readLimit = 64u << 20;
};

struct Message {
  bool binary = true;
  std::string data;
};

// One open connection. read, write and close may be called from different
// threads at the same time; concurrent writes are sent one after the other.
class Conn {
 public:
  virtual ~Conn() = default;
  // The subprotocol the server selected; empty when none.
  virtual const std::string& protocol() const = 0;
  // The fields of the server's 101 answer.
  virtual const transport::Header& responseHeader() const = 0;
  // The next whole message. At the end: a CloseError; once the dial's
  // context ended or abort was called: that context's cause, or "websocket:
  // connection aborted".
  virtual Result<Message> read() = 0;
  // As read, into m: the buffer m held goes back to the connection for a
  // later message, so a stream of messages allocates nothing once running.
  virtual Status read(Message& m) = 0;
  // Sends one binary message as one frame.
  virtual Status writeBinary(std::string_view data) = 0;
  // Sends a close frame with code and reason and waits for the peer's
  // answering close (or the connection's end).
  virtual Status close(int code, std::string_view reason = {}) = 0;
  // Drops the connection without a close frame; blocked calls return.
  virtual void abort() = 0;
};

// Dials url (ws, wss, or http and https for ws and wss). The connection is
// bound to ctx: once ctx ends, the dial and every later call fail with its
// cause. Errors: the URL ("websocket: bad URL %q" without scheme or host,
// "websocket: unsupported scheme %q"), an unfit header field, the proxy
// setting, dialing and TLS ("dial tcp HOST:PORT: …"), the proxy's refusal,
// the handshake limit ("websocket: handshake did not finish within 45s"), a
// DialError for an answer other than 101, and a server that selected a
// subprotocol it was not offered.
Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, DialOptions options);

}  // namespace kelvo::ws
