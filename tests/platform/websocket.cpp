#include "tests/platform/websocket_session.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using namespace net::experimental::awaitable_operators;

// The closing handshake's end: the connection itself ends when
// serveWebSocket returns.

template <class TeardownHandler>
void async_teardown(beast::role_type, AnyStream& s, TeardownHandler&& handler) {
  net::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// How Beast drops a connection that failed.
void beast_close_socket(AnyStream& s) { s.byteStream().close(); }

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The most bytes queued in either direction before the producer waits.
constexpr std::size_t kQueueLimit = 8u << 20;

class Peer final : public WebSocketPeer {
 public:
  explicit Peer(std::string protocol) : protocol_(std::move(protocol)) {}

  const std::string& protocol() const override { return protocol_; }

  std::optional<std::string> read() override {
    std::function<void()> wake;
    std::string m;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !inbox_.empty() || readEnded_ || gone_ || aborted_; });
      if (inbox_.empty()) return std::nullopt;
      m = std::move(inbox_.front());
      inbox_.pop_front();
      inBytes_ -= m.size();
      wake = inWake_;
    }
    if (wake) wake();
    return m;
  }

  bool write(std::string_view data) override {
    std::function<void()> wake;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return outBytes_ < kQueueLimit || gone_ || closing_ || aborted_; });
      if (gone_ || closing_ || aborted_) return false;
      outbox_.emplace_back(data);
      outBytes_ += data.size();
      wake = outWake_;
    }
    if (wake) wake();
    return true;
  }

  void close(int code, std::string_view reason) override {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      if (closing_ || gone_) return;
      closing_ = true;
      closeCode_ = code;
      closeReason_ = reason;
      wake = outWake_;
    }
    if (wake) wake();
  }

  void abort() override {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      aborted_ = true;
      wake = outWake_;
    }
    cv_.notify_all();
    if (wake) wake();
  }

  bool gone() const override {
    std::lock_guard lk(mu_);
    return gone_;
  }

  // --- The connection's side, on its I/O thread. ---

  void setWakers(std::function<void()> in, std::function<void()> out) {
    std::lock_guard lk(mu_);
    inWake_ = std::move(in);
    outWake_ = std::move(out);
  }
  bool inboxFull() const {
    std::lock_guard lk(mu_);
    return inBytes_ >= kQueueLimit && !gone_;
  }
  void pushIn(std::string m) {
    {
      std::lock_guard lk(mu_);
      inBytes_ += m.size();
      inbox_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  void endRead() {
    std::function<void()> wake;
    {
      std::lock_guard lk(mu_);
      readEnded_ = true;
      wake = outWake_;
    }
    cv_.notify_all();
    if (wake) wake();
  }
  void markGone() {
    std::function<void()> in, out;
    {
      std::lock_guard lk(mu_);
      gone_ = true;
      in = inWake_;
      out = outWake_;
    }
    cv_.notify_all();
    if (in) in();
    if (out) out();
  }

  struct Outgoing {
    std::deque<std::string> messages;
    bool aborted = false;
    bool closing = false;
    bool ended = false;  // the client closed, or shutdown
    int code = 1000;
    std::string reason;
  };
  Outgoing takeOut() {
    Outgoing o;
    {
      std::lock_guard lk(mu_);
      o.messages.swap(outbox_);
      outBytes_ = 0;
      o.aborted = aborted_;
      o.closing = closing_;
      o.ended = readEnded_ || gone_;
      o.code = closeCode_;
      o.reason = closeReason_;
    }
    cv_.notify_all();
    return o;
  }

 private:
  std::string protocol_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_, outbox_;
  std::size_t inBytes_ = 0, outBytes_ = 0;
  bool readEnded_ = false, gone_ = false, closing_ = false, aborted_ = false;
  int closeCode_ = 1000;
  std::string closeReason_;
  std::function<void()> inWake_, outWake_;
};

using Socket = websocket::stream<AnyStream, false>;

net::awaitable<void> readLoop(Socket& ws, Peer& peer, Waker& room) {
  // One buffer for every read: it grows without zeroing what it gets.
  beast::flat_buffer buffer;
  for (;;) {
    while (peer.inboxFull()) {
      room.timer.expires_at(net::steady_timer::time_point::max());
      if (!peer.inboxFull()) break;
      co_await room.timer.async_wait(kTuple);
    }
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, kTuple);
    if (ec) break;
    auto data = buffer.cdata();
    peer.pushIn(std::string(static_cast<const char*>(data.data()), data.size()));
  }
  peer.endRead();
}

net::awaitable<void> writeLoop(Socket& ws, AnyStream& s, Peer& peer, Waker& more) {
  for (;;) {
    more.timer.expires_at(net::steady_timer::time_point::max());
    auto out = peer.takeOut();
    if (out.aborted) {
      s.byteStream().close();
      break;
    }
    bool failed = false;
    for (const auto& m : out.messages) {
      auto [ec, n] = co_await ws.async_write(net::buffer(m), kTuple);
      if (ec) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (!out.messages.empty()) continue;
    if (out.closing) {
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(out.code);
      why.reason = out.reason;
      auto [ec] = co_await ws.async_close(why, kTuple);
      (void)ec;
      break;
    }
    if (out.ended) break;
    co_await more.timer.async_wait(kTuple);
  }
  peer.markGone();
}

std::vector<std::string> offeredProtocols(std::string_view field) {
  std::vector<std::string> out;
  while (!field.empty()) {
    auto comma = field.find(',');
    std::string_view one = field.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (!one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return out;
}

net::awaitable<bool> badRequest(AnyStream& s, const http::request<http::string_body>& raw, std::string_view message,
                                const std::string& rid) {
  http::response<http::string_body> res{http::status::bad_request, raw.version()};
  res.set(http::field::content_type, "application/json");
  res.set("X-Request-Id", rid);
  res.body() = statusBody(400, "BadRequest", message, StatusExtras{.requestId = rid});
  res.keep_alive(raw.keep_alive());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, kTuple);
  co_return !ec && raw.keep_alive();
}

}  // namespace

net::awaitable<bool> serveWebSocket(Server::Impl& impl, AnyStream& s, http::request<http::string_body>& raw,
                                    const Reply& reply, const std::string& rid) {
  if (!websocket::is_upgrade(raw)) co_return co_await badRequest(s, raw, "this endpoint needs a WebSocket upgrade", rid);
  std::optional<std::string> chosen;
  auto offered = offeredProtocols(raw[http::field::sec_websocket_protocol]);
  for (const auto& p : offered) {
    if (std::find(reply.webSocketProtocols.begin(), reply.webSocketProtocols.end(), p) != reply.webSocketProtocols.end()) {
      chosen = p;
      break;
    }
  }
  if (!chosen && offered.empty() &&
      std::find(reply.webSocketProtocols.begin(), reply.webSocketProtocols.end(), "") != reply.webSocketProtocols.end()) {
    chosen = "";
  }
  if (!chosen) co_return co_await badRequest(s, raw, "none of the offered WebSocket subprotocols is served here", rid);

  Socket ws(s);
  ws.auto_fragment(false);
  ws.read_message_max(64u << 20);
  ws.binary(true);
  ws.set_option(websocket::stream_base::decorator([protocol = *chosen, rid](websocket::response_type& res) {
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    res.set("X-Request-Id", rid);
  }));
  auto [aec] = co_await ws.async_accept(raw, kTuple);
  if (aec) co_return false;

  auto peer = std::make_shared<Peer>(*chosen);
  auto ex = co_await net::this_coro::executor;
  auto room = makeWaker(ex);
  auto more = makeWaker(ex);
  peer->setWakers(wakeOf(room), wakeOf(more));
  impl.startSocketHandler(
      [peer, handler = reply.webSocket] {
        handler(peer);
        peer->close(1000, "");
      },
      [weak = std::weak_ptr<Peer>(peer)] {
        if (auto p = weak.lock()) p->abort();
      });
  co_await (readLoop(ws, *peer, *room) && writeLoop(ws, s, *peer, *more));
  peer->markGone();
  peer->setWakers({}, {});
  co_return false;
}

}  // namespace kelvo::emulator
