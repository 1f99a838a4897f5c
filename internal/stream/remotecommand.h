// The Kubernetes remote-command protocol "v5.channel.k8s.io" over one
// WebSocket: every message starts with its channel (0 input, 1 output, 2
// error output, 3 the exit Status, 4 terminal sizes); the end of input is
// the message [255, 0], not a close, so output keeps flowing until the
// Status arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace kelvo::ws {
class Conn;
}

namespace kelvo::stream {

// The one subprotocol the client offers and accepts.
inline constexpr const char* kRemoteCommandProtocol = "v5.channel.k8s.io";

struct TerminalSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The sizes of the local terminal as they change.
class SizeQueue {
 public:
  virtual ~SizeQueue() = default;
  // The next size, waiting for it; nullopt ends the queue.
  virtual std::optional<TerminalSize> next() = 0;
  // Ends the queue: a waiting and every later next() returns nullopt.
  virtual void stop() = 0;
};

struct StreamOptions {
  // Sent on channel 0 until its end. A reader with a file descriptor is
  // polled, so the copy stops once the Status arrives; a reader without one
  // must not block.
  Reader* in = nullptr;
  Writer* out = nullptr;
  // Channel 2; its bytes are dropped when null.
  Writer* err = nullptr;
  // Each size on channel 4 as {"Width":W,"Height":H}; stopped at the end.
  SizeQueue* sizes = nullptr;
};

// A remote process that ended with a code other than 0. Text: "command
// terminated with exit code N".
class ExitCodeError final : public ErrorNode {
 public:
  explicit ExitCodeError(int code) : code_(code) {}
  std::string text() const override;
  int code() const { return code_; }

 private:
  int code_;
};

// Streams until the server's Status on channel 3: success for "Success", an
// ExitCodeError for the reason "NonZeroExitCode" with its "ExitCode" cause,
// the Status's message for any other failure; "error stream protocol error:
// …" for a Status that does not read. The connection ending before a
// Status, a failed write of output, or a failed send is an error.
Status remoteCommand(ws::Conn& conn, const StreamOptions& options);

// The JSON of one size message: {"Width":W,"Height":H}.
std::string sizeMessage(TerminalSize size);

}  // namespace kelvo::stream
