// The emulator's own WebSocket-to-TCP bridge (Reply::bridge): what the
// platform's SSH gateway does in front of sshd, without a bridge program
// between, so that a chain through it measures the client rather than the
// peer. Beast's server side of the WebSocket is compiled here alone.
#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tests/platform/tunnel_session.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The most of target's bytes one message carries: what one read returns.
constexpr std::size_t kChunk = 256 * 1024;

// The connection as Beast's WebSocket stream takes it; a type of its own, so
// that its closing handshake is this file's and not the WebSocket routes'.
class BridgeStream {
 public:
  using executor_type = AnyStream::executor_type;
  explicit BridgeStream(AnyStream& s) : s_(&s) {}
  executor_type get_executor() { return s_->get_executor(); }
  ByteStream& byteStream() { return s_->byteStream(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return s_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return s_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  AnyStream* s_;
};

// The closing handshake's end: the connection itself ends when serveBridge
// returns.
template <class TeardownHandler>
void async_teardown(beast::role_type, BridgeStream& s, TeardownHandler&& handler) {
  net::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// How Beast drops a connection that failed.
void beast_close_socket(BridgeStream& s) { s.byteStream().close(); }

using Socket = websocket::stream<BridgeStream, false>;

}  // namespace

net::awaitable<bool> serveBridge(AnyStream& s, http::request<http::string_body>& raw, const std::string& target,
                                 const std::string& requestId) {
  if (!websocket::is_upgrade(raw)) {
    http::response<http::string_body> res{http::status::bad_request, raw.version()};
    res.set("X-Request-Id", requestId);
    res.body() = "this endpoint needs a WebSocket upgrade";
    res.prepare_payload();
    co_await http::async_write(s, res, kTuple);
    co_return false;
  }
  auto connected = co_await connectTarget(s, raw, target, requestId);
  if (!connected) co_return false;
  tcp::socket& up = *connected;

  Socket ws{BridgeStream(s)};
  ws.auto_fragment(false);
  ws.read_message_max(64u << 20);
  ws.binary(true);
  ws.set_option(websocket::stream_base::decorator(
      [requestId](websocket::response_type& res) { res.set("X-Request-Id", requestId); }));
  auto [aec] = co_await ws.async_accept(raw, kTuple);
  if (aec) co_return false;

  // Either side's end ends the other: the client's close (answered by
  // Beast) or drop closes the target, the target's end closes the
  // WebSocket with 1000.
  bool targetEnded = false;
  auto upward = [&]() -> net::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) break;
      if (!ws.got_binary()) continue;
      auto [wec, wn] = co_await net::async_write(up, buffer.data(), kTuple);
      if (wec) break;
    }
    error_code ignored;
    up.close(ignored);
    if (!targetEnded) s.byteStream().close();
  };
  auto downward = [&]() -> net::awaitable<void> {
    auto buf = std::make_unique<std::array<char, kChunk>>();
    error_code rec;
    for (;;) {
      std::size_t n = 0;
      std::tie(rec, n) = co_await up.async_read_some(net::buffer(*buf), kTuple);
      if (rec) break;
      auto [wec, wn] = co_await ws.async_write(net::buffer(buf->data(), n), kTuple);
      if (wec) co_return;
    }
    if (!ws.is_open()) co_return;
    targetEnded = true;
    auto [cec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::normal), kTuple);
    (void)cec;
    s.byteStream().close();
  };
  co_await (upward() && downward());
  co_return false;
}

}  // namespace kelvo::emulator
