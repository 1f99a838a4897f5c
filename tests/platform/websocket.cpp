#include "tests/platform/websocket_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/ws/frames.h"
#include "tests/platform/tunnel_session.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

// Beast's stream only accepts here; the frames are frames.h's. What its
// close and failure would need of the stream:
template <class TeardownHandler>
void async_teardown(beast::role_type, AnyStream& s, TeardownHandler&& handler) {
  net::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(error_code{}); });
}
void beast_close_socket(AnyStream& s) { s.byteStream().close(); }

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The most of a bridge target's bytes one message carries: what one read
// returns.
constexpr std::size_t kBridgeChunk = 256 * 1024;

// The server's end over the WebSocket client's own frames (frames.h): they
// are read and written on the connection's threads, the handlers take and
// give whole messages, and the connection's loop only waits for its end.
class Peer final : public WebSocketPeer {
 public:
  Peer(std::string protocol, ws::detail::Channel& channel, std::string leftover, ws::detail::Frames::Reads reads)
      : protocol_(std::move(protocol)),
        frames_(channel, ws::detail::Frames::Role::kServer, reads, 64u << 20, std::move(leftover)) {}

  const std::string& protocol() const override { return protocol_; }
  std::optional<std::string> read() override {
    auto m = frames_.read();
    if (!m) return std::nullopt;
    return std::move(m->data);
  }
  bool read(std::string& m) override {
    ws::Message into;
    into.data.swap(m);
    bool ok = static_cast<bool>(frames_.read(into));
    m.swap(into.data);
    return ok;
  }
  bool write(std::string_view data) override { return static_cast<bool>(frames_.writeBinary(data)); }
  // Waits for the client's answering close, or the connection's end.
  void close(int code, std::string_view reason) override { (void)frames_.close(code, reason); }
  void abort() override { frames_.abort(errorf("websocket: connection aborted")); }
  bool gone() const override { return frames_.ended(); }

  ws::detail::Frames& frames() { return frames_; }

 private:
  std::string protocol_;
  ws::detail::Frames frames_;
};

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

// Accepts raw's upgrade with protocol (none when empty), then runs handler
// with the connection on a thread of its own until the connection ends.
// Always false: the connection is done.
net::awaitable<bool> runWebSocket(Server::Impl& impl, AnyStream& s, http::request<http::string_body>& raw,
                                  beast::flat_buffer& leftover, const std::string& protocol, const std::string& rid,
                                  ws::detail::Frames::Reads reads, std::function<void(std::shared_ptr<Peer>)> handler) {
  websocket::stream<AnyStream, false> ws(s);
  ws.set_option(websocket::stream_base::decorator([protocol, rid](websocket::response_type& res) {
    if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    res.set("X-Request-Id", rid);
  }));
  auto [aec] = co_await ws.async_accept(raw, kTuple);
  if (aec) co_return false;

  // From here the socket is the frames': out of the loop's reactor, so that
  // the loop does not wake for their bytes, and back in it for the end.
  auto& sock = s.byteStream().socket();
  error_code ignored;
  auto family = sock.local_endpoint(ignored).protocol();
  error_code released;
  int fd = sock.release(released);
  if (released) co_return false;
  auto rest = leftover.cdata();
  auto channel = ws::detail::socketChannel(fd, s.byteStream().tls(), false);
  auto peer = std::make_shared<Peer>(protocol, *channel, std::string(static_cast<const char*>(rest.data()), rest.size()),
                                     reads);
  // A handler's module may keep the peer past this coroutine: past its end,
  // or past its frame when the loop is torn down first. However it ends, the
  // frames let go of the channel before the channel goes, and a socket not
  // handed back to the stream is closed.
  struct Release {
    Peer& peer;
    int fd;
    bool handedBack = false;
    ~Release() {
      peer.frames().retire();
      if (!handedBack) ::close(fd);
    }
  } release{*peer, fd};
  leftover.consume(leftover.size());
  auto ex = co_await net::this_coro::executor;
  auto ended = makeWaker(ex);
  peer->frames().onEnd(wakeOf(ended));
  impl.startSocketHandler([peer, handler = std::move(handler)] { handler(peer); },
                          [weak = std::weak_ptr<Peer>(peer)] {
                            if (auto p = weak.lock()) p->abort();
                          });
  while (!peer->gone()) {
    ended->timer.expires_at(net::steady_timer::time_point::max());
    if (peer->gone()) break;
    co_await ended->timer.async_wait(kTuple);
  }
  // Every call under way leaves at once; later ones fail without the socket.
  peer->frames().retire();
  sock.assign(family, fd, ignored);
  release.handedBack = !ignored;
  co_return false;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

net::awaitable<bool> serveWebSocket(Server::Impl& impl, AnyStream& s, http::request<http::string_body>& raw,
                                    beast::flat_buffer& leftover, const Reply& reply, const std::string& rid) {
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
  auto reads = reply.webSocketReads ? ws::detail::Frames::Reads::kByCallers : ws::detail::Frames::Reads::kAhead;
  // Named: GCC 12 destroys a temporary of a co_await's operands twice.
  std::function<void(std::shared_ptr<Peer>)> run = [handler = reply.webSocket](std::shared_ptr<Peer> peer) {
    handler(peer);
    peer->close(1000, "");
  };
  co_return co_await runWebSocket(impl, s, raw, leftover, *chosen, rid, reads, std::move(run));
}

net::awaitable<bool> serveBridge(Server::Impl& impl, AnyStream& s, http::request<http::string_body>& raw,
                                 beast::flat_buffer& leftover, const std::string& target, const std::string& rid) {
  if (!websocket::is_upgrade(raw)) {
    http::response<http::string_body> res{http::status::bad_request, raw.version()};
    res.set("X-Request-Id", rid);
    res.body() = "this endpoint needs a WebSocket upgrade";
    res.prepare_payload();
    co_await http::async_write(s, res, kTuple);
    co_return false;
  }
  auto connected = co_await connectTarget(s, raw, target, rid);
  if (!connected) co_return false;
  error_code released;
  // The target's socket, closed with the last copy of the bridge's
  // function (never run when the upgrade fails).
  struct Target {
    int fd;
    ~Target() { ::close(fd); }
  };
  std::shared_ptr<Target> up(new Target{connected->release(released)});
  if (released) co_return false;
  // Asio left the socket non-blocking; the bridge's threads block on it.
  int flags = ::fcntl(up->fd, F_GETFL);
  if (flags >= 0) ::fcntl(up->fd, F_SETFL, flags & ~O_NONBLOCK);
  // Either side's end ends the other: the client's close (answered by the
  // frames) or drop closes the target, the target's end closes the
  // WebSocket with 1000. The bridge's reads wait for no other thread, so a
  // keystroke crosses it with one wake-up each way.
  std::function<void(std::shared_ptr<Peer>)> run = [up](std::shared_ptr<Peer> peer) {
    std::jthread down([&] {
      auto buf = std::make_unique<char[]>(kBridgeChunk);
      for (;;) {
        ssize_t n = ::read(up->fd, buf.get(), kBridgeChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!peer->write(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return;
      }
      peer->close(1000, "");
    });
    ws::Message m;  // one buffer for every message
    while (peer->frames().read(m)) {
      if (m.binary && !writeAll(up->fd, m.data)) break;
    }
    ::shutdown(up->fd, SHUT_RDWR);
  };
  const std::string none;  // no subprotocol
  co_return co_await runWebSocket(impl, s, raw, leftover, none, rid, ws::detail::Frames::Reads::kByCallers,
                                  std::move(run));
}

}  // namespace kelvo::emulator
