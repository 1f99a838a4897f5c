/*
 * Relays a client's connection to a target address. serveTunnel connects through connectTarget,
 * forwards the request already parsed and any bytes read beyond it, and then copies raw data both
 * ways until either side ends. Both sockets are closed together at that point, and the result is
 * false on every path.
 */
#include "tests/platform/tunnel_session.h"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

// Completions hand back the error code as a value instead of throwing.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

net::awaitable<std::optional<tcp::socket>> connectTarget(AnyStream& s, const http::request<http::string_body>& raw,
                                                         const std::string& target, const std::string& requestId) {
  auto ex = co_await net::this_coro::executor;
  tcp::socket up(ex);
  auto colon = target.rfind(':');
  error_code ec;
  auto addr = net::ip::make_address(target.substr(0, colon), ec);
  if (!ec) {
    auto [cec] = co_await up.async_connect(tcp::endpoint(addr, static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))), kTuple);
    ec = cec;
  }
  if (ec) {
    http::response<http::string_body> res{http::status::bad_gateway, raw.version()};
    res.set("X-Request-Id", requestId);
    res.body() = "the tunnel's target " + target + " is not reachable";
    res.prepare_payload();
    co_await http::async_write(s, res, kTuple);
    co_return std::nullopt;
  }
  up.set_option(tcp::no_delay(true), ec);
  co_return std::move(up);
}

net::awaitable<bool> serveTunnel(AnyStream& s, http::request<http::string_body>& raw, beast::flat_buffer& buffer,
                                 const std::string& target, const std::string& requestId) {
  auto connected = co_await connectTarget(s, raw, target, requestId);
  // connectTarget has already answered the client with the 502.
  if (!connected) co_return false;
  tcp::socket& up = *connected;
  // The client's Authorization header isn't passed on to the target.
  raw.erase(http::field::authorization);
  auto [wec, wn] = co_await http::async_write(up, raw, kTuple);
  // Bytes that arrived behind the request sit in buffer, where upward's socket reads would never
  // see them. They must go out before the loops start to keep the stream in order.
  if (!wec && buffer.size() > 0) {
    auto [bec, bn] = co_await net::async_write(up, buffer.data(), kTuple);
    wec = bec;
    buffer.consume(buffer.size());
  }
  if (wec) co_return false;

  bool ended = false;
  // Closing both sockets makes the other direction's pending read or write fail, which ends its
  // loop too. The flag turns the second loop's call into a no-op.
  auto endBoth = [&] {
    if (ended) return;
    ended = true;
    error_code ignored;
    up.close(ignored);
    s.byteStream().close();
  };
  auto downward = [&]() -> net::awaitable<void> {
    auto buf = std::make_unique<std::array<char, kChunk>>();
    for (;;) {
      auto [rec, n] = co_await up.async_read_some(net::buffer(*buf), kTuple);
      if (rec) break;
      // The whole chunk is written before the next read, so buf can be reused and a slow receiver
      // holds back the sender.
      auto [xec, xn] = co_await net::async_write(s, net::buffer(buf->data(), n), kTuple);
      if (xec) break;
    }
    endBoth();
  };
  auto upward = [&]() -> net::awaitable<void> {
    auto buf = std::make_unique<std::array<char, kChunk>>();
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(net::buffer(*buf), kTuple);
      if (rec) break;
      auto [xec, xn] = co_await net::async_write(up, net::buffer(buf->data(), n), kTuple);
      if (xec) break;
    }
    endBoth();
  };
  // Waits for both loops, which use this frame's locals by reference.
  co_await (downward() && upward());
  co_return false;
}

}  // namespace kelvo::emulator
