// The byte stream under a WebSocket: TCP, or TLS over it, and the CONNECT
// tunnel of a proxy before either.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/ws/ws_impl.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
// Makes co_await return the error code in a tuple instead of throwing, so that each step can turn
// it into a Status with its own text.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

net::awaitable<Status> ConnImpl::connectTCP(const Target& t) {
  auto ex = co_await net::this_coro::executor;
  const transport::URLParts& hop = t.proxy ? *t.proxy : t.server;
  std::string hopPort = hop.effectivePort();
  std::string dialName = "dial tcp " + transport::URLParts{hop.scheme, "", hop.host, hopPort, ""}.hostPort();
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(hop.host, hopPort, kTuple);
  if (rec) co_return fail(errorf("{}: lookup {}: {}", dialName, hop.host, rec.message()));
  // The socket sits in pending_ before the connect starts, so that abortWith can close it and end
  // the attempt.
  pending_.emplace(ex);
  // Tries the resolved endpoints in turn until one accepts; cec is set only when none did.
  auto [cec, ep] = co_await net::async_connect(*pending_, endpoints, kTuple);
  if (cec) co_return fail(errorf("{}: connect: {}", dialName, cec.message()));
  error_code ignored;
  pending_->set_option(tcp::no_delay(true), ignored);
  co_return Status{};
}

// Not a coroutine itself: tls_ is set at the call, and from then on readSome and writeSome go
// through it. It stays set after a failed handshake, since the dial reads the certificate's
// verdict from it.
net::awaitable<error_code> Link::handshakeTLS(ssl::context& ctx, const std::string& host) {
  tls_ = std::make_unique<TlsSocket>(socket_);
  return tls_->handshakeClient(ctx, host);
}

// Runs on the bare socket, before the Link and any TLS to the server exist. For host h and port
// 443 the request line is "CONNECT h:443 HTTP/1.1", and Host repeats h:443.
net::awaitable<Status> ConnImpl::connectTunnel(tcp::socket& s, const Target& t) {
  std::string authority = transport::URLParts{"", "", t.server.host, t.server.effectivePort(), ""}.hostPort();
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!t.proxy->userinfo.empty()) {
    // The user and password as Go's URL parser decodes them.
    auto user = gotext::pathUnescape(t.proxy->userinfo);
    if (!user) co_return fail(errorf("websocket: bad proxy user information"));
    req += "Proxy-Authorization: Basic " + codec::base64(*user) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await net::async_write(s, net::buffer(req), kTuple);
  if (wec) co_return fail(errorf("proxyconnect tcp: {}", wec.message()));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // The answer counts as complete after its header, whatever length it declares: what follows a
  // 200 belongs to the tunnel.
  parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, kTuple);
  if (rec) co_return fail(errorf("proxyconnect tcp: {}", rec.message()));
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    co_return fail(errorf("proxyconnect tcp: the proxy answered {} {}", res.result_int(), std::string(res.reason())));
  }
  co_return Status{};
}

Link::Link(tcp::socket s) : socket_(std::move(s)) {}

Link::~Link() = default;

void Link::readSome(net::mutable_buffer b, Handler h) {
  if (tls_) return tls_->readSome(b, std::move(h));
  socket_.async_read_some(b, StreamHandler{std::move(h)});
}

// Only a write that finds the queue empty starts at once; a later one is started by the completion
// of the one before it. The queue holds views, so the caller's bytes must stay valid until h runs.
void Link::writeSome(std::vector<net::const_buffer> b, Handler h) {
  writes_.push_back(Write{std::move(b), std::move(h)});
  if (writes_.size() == 1) startWrite();
}

void Link::startWrite() {
  auto done = [this](error_code ec, std::size_t n) {
    Write& front = writes_.front();
    front.sent += n;
    // What a write left over goes out before anything queued behind it.
    std::size_t skip = n;
    // Drops the buffers sent in full and trims the next: with buffers of 10 and 20 bytes and n =
    // 15, the first goes and the second keeps its last 15.
    while (!front.buffers.empty() && skip >= front.buffers.front().size()) {
      skip -= front.buffers.front().size();
      front.buffers.erase(front.buffers.begin());
    }
    if (!front.buffers.empty()) front.buffers.front() += skip;
    if (!ec && !front.buffers.empty()) return startWrite();
    // The entry leaves the queue and the next write starts before the handler runs, so a write the
    // handler makes queues behind those already waiting. After an error the handler gets the bytes
    // sent until then.
    Write w = std::move(front);
    writes_.pop_front();
    if (!writes_.empty()) startWrite();
    std::move(w.handler)(ec, w.sent);
  };
  if (tls_) return tls_->writeSome(writes_.front().buffers, std::move(done));
  // async_write completes with everything sent or with an error, so the restart above is only ever
  // taken over TLS.
  net::async_write(socket_, writes_.front().buffers, std::move(done));
}

void Link::shutdownSend() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Operations pending on the socket complete with an error, which is how an abort ends a dial's
// step.
void Link::close() {
  error_code ignored;
  socket().close(ignored);
}

}  // namespace kelvo::ws::detail
