// The loopback web server of the browser sign-in: it listens on 127.0.0.1
// only, at a port the system picks, and hands each request to a handler
// until it is closed. The browser comes back to it with the console's
// one-time code.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::cli {

// One request as the handler sees it.
struct callbackRequest {
  std::string method;
  std::string target;  // the request target as sent (path and query)
};

// The handler's answer: a status and a body of the given type.
struct callbackReply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

using callbackHandler = std::function<callbackReply(const callbackRequest& req)>;

// The decoded path of a request target (origin or absolute form), without
// its query; the raw path when it does not decode.
std::string requestPath(std::string_view target);

// The path the console sends the browser back to.
inline constexpr std::string_view kCallbackPath = "/callback";

// A listener on 127.0.0.1 and, once started, the server on it.
class loopbackServer {
 public:
  // Listens on "127.0.0.1:0". Fails with the system's bind or listen error.
  static Result<std::unique_ptr<loopbackServer>> listen();
  // Closes the server and the listener when that has not happened yet.
  ~loopbackServer();
  loopbackServer(const loopbackServer&) = delete;
  loopbackServer& operator=(const loopbackServer&) = delete;

  // The port the system chose, and the listener's local address ("127.0.0.1").
  int port() const;
  std::string address() const;

  // Serves on a background thread: each connection gets headerTimeout to
  // send the head of each request (and as long again for the rest and for
  // the answer). The server's final error goes into the returned channel
  // (capacity 1) when it ends, and ended (when set) is called after that.
  // Called at most once.
  std::shared_ptr<Channel<Error>> serve(callbackHandler handler, Duration headerTimeout,
                                        std::function<void()> ended = {});

  // Closes the server and every open connection, waits for the background
  // thread to end, then closes the listener. Idempotent.
  void close();

  struct Impl;

 private:
  explicit loopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The callback of the browser sign-in: a request for exactly the callback
// path whose first "state" query value equals state (compared in constant
// time) gets 200 "Signed in to Kelvo. You can close this tab.\n", and its
// first "code" value ("" when none) is offered to codes without waiting (a
// code that finds the channel full is dropped). Every other request gets 400
// "unexpected request". arrived, when set, is called after a code was
// accepted into the channel, so a waiter can look.
callbackHandler loginCallback(std::string state, std::shared_ptr<Channel<std::string>> codes,
                              std::function<void()> arrived = {});

}  // namespace kelvo::cli
