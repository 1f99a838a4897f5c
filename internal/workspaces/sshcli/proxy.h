// The SSH-over-WebSocket proxy: the ProxyCommand end of one SSH connection.
// It dials the platform's SSH gateway, waits while a Workspace starts (the
// gateway answers 503), then copies the SSH bytes both ways until either
// side ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/ws/ws.h"

namespace kelvo {
class Clock;
}

namespace kelvo::sshcli {

// A refused handshake: the answer's status and the code and message read
// from its body. Its text is Message, which is never empty.
class APIError final : public ErrorNode {
 public:
  APIError(int status, std::string code, std::string message)
      : Status(status), Code(std::move(code)), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  int Status;
  std::string Code;
  std::string Message;
};

// The longest a 503 answer's Retry-After makes the proxy wait.
inline constexpr Duration kMaxRetryAfter = std::chrono::seconds(30);
// The connecting phase's limit when Proxy::Timeout is zero.
inline constexpr Duration kConnectLimit = std::chrono::minutes(15);
// How long the proxy waits for the gateway's close after the end of input.
inline constexpr Duration kCloseWait = std::chrono::seconds(5);
// The most of a refusal's body that is read.
inline constexpr std::size_t kMaxRefusalBody = 64 * 1024;

// The wait of a 503 answer: Retry-After in whole seconds, clamped to
// 0..30 s; missing, unreadable (a date) or negative: 2 s.
Duration retryAfter(const transport::Header& header);

// The refusal a declined upgrade stands for: code and message from a JSON
// body ("error" object over "reason" over a string "code"), else the body
// trimmed, else "gateway answered STATUS-LINE".
APIError readRefusal(const ws::DialError& answer);

struct Proxy {
  // Dial settings; none: the WebSocket client's defaults (proxies from the
  // environment, a 45 s handshake limit). The proxy replaces the header
  // and the subprotocols: the one header it sends is Authorization.
  std::optional<ws::DialOptions> Dialer;
  // Where the waiting notice and "ready." go; null: nowhere.
  Writer* Status = nullptr;
  // Replaces the wait between attempts; an error means ctx ended first.
  std::function<kelvo::Status(const Context& ctx, Duration d)> Sleep;
  // The limit of the connecting phase; zero: 15 minutes.
  Duration Timeout{};
  // The clock of the limit, the waits and the handshake; null: the real one.
  std::shared_ptr<kelvo::Clock> Clock;

  // Dials gateway with the bearer token, then pumps: input in binary
  // messages of at most 32 KiB, binary messages to output (text messages
  // skipped). At the end of input sends close 1000 and waits at most 5 s
  // for the gateway's close. The connection is closed on every way out;
  // the task reading input may stay blocked there until the process ends,
  // which is why input and output are shared.
  // Errors: "workspace did not start within LIMIT", an APIError for a
  // refusal other than 503, the dial's errors, the close codes 4401 ("the
  // credential expired: run `kelvo login` and reconnect") and 4429 ("the
  // organization is over its egress quota; reconnecting fails until the
  // quota resets"), any other close or read and write error as it is, and
  // ctx's cause. Closes 1000, 1001 and 1005 are success. The gateway's
  // close means the same whether the reading or the sending task met it.
  kelvo::Status Run(const Context& ctx, const std::string& gateway, const std::string& token,
                    std::shared_ptr<Reader> input, std::shared_ptr<Writer> output) const;
};

}  // namespace kelvo::sshcli
