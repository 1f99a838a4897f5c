#include "internal/ws/ws.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/gotext/gotext.h"
#include "internal/transport/urlparts.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using Handler = net::any_completion_handler<void(error_code, std::size_t)>;

// A type-erased handler as the byte stream takes it: Boost 1.81's streams
// cannot post to the executor an any_completion_handler carries, so the
// handler runs on the stream's own executor (the connection's one thread)
// and keeps its cancellation slot.
struct StreamHandler {
  Handler handler;
  using cancellation_slot_type = net::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
  void operator()(error_code ec, std::size_t n) { std::move(handler)(ec, n); }
};

// The connection's bytes, over plain TCP or over TLS: one WebSocket stream
// type serves both.
class Link {
 public:
  explicit Link(tcp::socket s) : plain_(std::move(s)) {}

  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  net::any_io_executor executor() { return socket().get_executor(); }

  ssl::stream<tcp::socket>& startTLS(ssl::context& ctx) {
    tls_.emplace(std::move(*plain_), ctx);
    plain_.reset();
    return *tls_;
  }

  void readSome(net::mutable_buffer b, Handler h) {
    if (tls_) {
      tls_->async_read_some(b, StreamHandler{std::move(h)});
    } else {
      plain_->async_read_some(b, StreamHandler{std::move(h)});
    }
  }
  void writeSome(std::vector<net::const_buffer> b, Handler h) {
    if (tls_) {
      tls_->async_write_some(std::move(b), StreamHandler{std::move(h)});
    } else {
      plain_->async_write_some(std::move(b), StreamHandler{std::move(h)});
    }
  }
  void shutdownSend() {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    error_code ignored;
    socket().close(ignored);
  }

 private:
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

// A Link as an Asio stream for Beast. A read fills the first non-empty
// buffer.
class LinkStream {
 public:
  using executor_type = net::any_io_executor;
  explicit LinkStream(Link& l) : l_(&l) {}
  executor_type get_executor() { return l_->executor(); }
  Link& link() { return *l_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      first = net::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Link* l, net::mutable_buffer b) { l->readSome(b, std::move(handler)); }, token, l_, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<net::const_buffer> all;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      all.emplace_back(*it);
    }
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Link* l, std::vector<net::const_buffer> b) { l->writeSome(std::move(b), std::move(handler)); },
        token, l_, std::move(all));
  }

 private:
  Link* l_;
};

// The end of the closing handshake: our side of the TCP connection is shut
// for sending; the socket itself closes with the connection.
template <class TeardownHandler>
void async_teardown(beast::role_type, LinkStream& s, TeardownHandler&& handler) {
  s.link().shutdownSend();
  net::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable { std::move(h)(error_code{}); });
}

// How Beast drops a connection that failed.
void beast_close_socket(LinkStream& s) { s.link().close(); }

using Socket = websocket::stream<LinkStream>;
using StringBuffer = net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

std::string closeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

std::string envOr(const std::string& v, const char* name) {
  if (!v.empty()) return v;
  const char* e = std::getenv(name);
  return e ? e : "";
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Where a dial goes: the server, and the proxy in front of it.
struct Target {
  bool tls = false;
  transport::URLParts server;
  std::string hostHeader;  // host[:port], the port only when not the scheme's default
  std::string path;        // path and query, "/" at least
  std::optional<transport::URLParts> proxy;
};

Result<Target> targetOf(std::string_view url, const DialOptions& o) {
  transport::URLParts u;
  if (!transport::splitURL(url, u)) return fail(errorf("websocket: bad URL {}", gotext::quote(url)));
  Target t;
  std::string httpScheme;
  if (u.scheme == "ws" || u.scheme == "http") {
    httpScheme = "http";
  } else if (u.scheme == "wss" || u.scheme == "https") {
    httpScheme = "https";
    t.tls = true;
  } else {
    return fail(errorf("websocket: unsupported scheme {}", gotext::quote(u.scheme)));
  }
  u.scheme = httpScheme;
  t.server = u;
  bool defaultPort = u.port.empty() || u.port == (t.tls ? "443" : "80");
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  t.hostHeader = defaultPort ? host : host + ":" + u.port;
  t.path = u.rest.empty() || u.rest[0] != '/' ? "/" + u.rest : u.rest;
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);

  transport::ProxyEnv env = o.proxy ? *o.proxy : transport::ProxyEnv::fromEnvironment();
  auto proxy = transport::proxyFor(u.origin() + t.path, env);
  if (!proxy) return fail(proxy.error());
  if (!proxy->empty()) {
    transport::URLParts p;
    if (!transport::splitURL(*proxy, p)) return fail(errorf("websocket: bad proxy URL"));
    if (p.scheme != "http") {
      return fail(errorf("websocket: proxy scheme {} is not supported", gotext::quote(p.scheme)));
    }
    t.proxy = p;
  }
  return t;
}

// A one-shot completion that a blocking caller waits for.
template <class T>
class Completion {
 public:
  void set(T v) {
    {
      std::lock_guard lk(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  T wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

class ConnImpl final : public Conn {
 public:
  ConnImpl() : work_(net::make_work_guard(io_)) {
    thread_ = std::jthread([this] { io_.run(); });
  }

  // No call may be under way any more: the owner has its threads back.
  ~ConnImpl() override {
    if (unbind_) unbind_();
    if (timer_) timer_->stop();
    abort();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  Status dial(const Context& ctx, const Target& t, DialOptions o) {
    if (auto c = ctx.cause()) return fail(*c);
    // A context that ends, or the time limit, closes the socket, which ends
    // whatever step is under way.
    unbind_ = ctx.afterFunc([this, ctx] { abortWith(ctx.cause().value_or(canceledError())); });
    auto clock = o.clock ? o.clock : realClock();
    if (o.handshakeTimeout > Duration::zero()) {
      timer_ = clock->afterFunc(o.handshakeTimeout, [this, limit = o.handshakeTimeout] {
        abortWith(errorf("websocket: handshake did not finish within {}", gotext::formatDuration(limit)));
      });
    }
    Completion<Status> done;
    net::co_spawn(io_, handshake(t, std::move(o)), [&done](std::exception_ptr e, Status st) {
      if (e) st = fail(errorf("websocket: handshake failed"));
      done.set(std::move(st));
    });
    Status st = done.wait();
    if (timer_) timer_->stop();
    // The limit may have struck just as the handshake ended.
    if (auto cause = abortCause()) return fail(*cause);
    return st;
  }

  const std::string& protocol() const override { return protocol_; }
  const transport::Header& responseHeader() const override { return respHeader_; }

  Result<Message> read() override {
    std::lock_guard one(readMu_);
    if (auto cause = abortCause()) return fail(*cause);
    Completion<Result<Message>> done;
    net::post(io_, [this, &done] {
      if (!ws_) return done.set(fail(aborted()));
      readBuf_.clear();
      readDyn_.emplace(readBuf_);
      ws_->async_read(*readDyn_, [this, &done](error_code ec, std::size_t) {
        if (!ec) return done.set(Message{ws_->got_binary(), std::move(readBuf_)});
        done.set(fail(readError(ec)));
      });
    });
    return done.wait();
  }

  Status writeBinary(std::string_view data) override {
    std::lock_guard one(writeMu_);
    if (auto cause = abortCause()) return fail(*cause);
    Completion<Status> done;
    net::post(io_, [this, data, &done] {
      if (!ws_) return done.set(fail(aborted()));
      ws_->binary(true);
      ws_->async_write(net::buffer(data.data(), data.size()), [this, &done](error_code ec, std::size_t) {
        if (!ec) return done.set(Status{});
        done.set(fail(writeError(ec)));
      });
    });
    return done.wait();
  }

  Status close(int code, std::string_view reason) override {
    std::lock_guard one(writeMu_);
    if (auto cause = abortCause()) return fail(*cause);
    Completion<Status> done;
    std::string why(reason);
    net::post(io_, [this, code, why, &done] {
      if (!ws_) return done.set(fail(aborted()));
      websocket::close_reason cr;
      cr.code = static_cast<std::uint16_t>(code);
      cr.reason = why;
      ws_->async_close(cr, [this, &done](error_code ec) {
        if (!ec || ec == net::error::operation_aborted || ec == websocket::error::closed) return done.set(Status{});
        done.set(fail(writeError(ec)));
      });
    });
    return done.wait();
  }

  void abort() override { abortWith(errorf("websocket: connection aborted")); }

 private:
  void abortWith(Error cause) {
    {
      std::lock_guard lk(mu_);
      if (abortCause_) return;
      abortCause_ = std::move(cause);
    }
    net::post(io_, [this] {
      if (link_) link_->close();
      else if (pending_) {
        error_code ignored;
        pending_->close(ignored);
      }
    });
  }

  std::optional<Error> abortCause() const {
    std::lock_guard lk(mu_);
    return abortCause_;
  }

  Error aborted() const { return abortCause().value_or(errorf("websocket: connection aborted")); }

  Error readError(const error_code& ec) {
    if (auto cause = abortCause()) return *cause;
    if (ec == websocket::error::closed) {
      const auto& r = ws_->reason();
      int code = r.code == websocket::close_code::none ? kCloseNoStatus : static_cast<int>(r.code);
      return Error(std::make_shared<CloseError>(code, std::string(r.reason.c_str())));
    }
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated) {
      return Error(std::make_shared<CloseError>(kCloseAbnormal, "unexpected EOF"));
    }
    return errorf("websocket: read: {}", ec.message());
  }

  Error writeError(const error_code& ec) {
    if (auto cause = abortCause()) return *cause;
    if (ec == websocket::error::closed) return errorf("websocket: close sent");
    return errorf("websocket: write: {}", ec.message());
  }

  net::awaitable<Status> handshake(Target t, DialOptions o) {
    auto ex = co_await net::this_coro::executor;
    if (auto st = transport::checkHeader(o.header); !st) co_return st;
    const transport::URLParts& hop = t.proxy ? *t.proxy : t.server;
    std::string hopPort = hop.effectivePort();
    std::string dialName = "dial tcp " + transport::URLParts{hop.scheme, "", hop.host, hopPort, ""}.hostPort();

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(hop.host, hopPort, kTuple);
    if (rec) co_return fail(errorf("{}: lookup {}: {}", dialName, hop.host, rec.message()));
    pending_.emplace(ex);
    auto [cec, ep] = co_await net::async_connect(*pending_, endpoints, kTuple);
    if (cec) co_return fail(errorf("{}: connect: {}", dialName, cec.message()));
    error_code ignored;
    pending_->set_option(tcp::no_delay(true), ignored);

    if (t.proxy) {
      if (auto st = co_await connectTunnel(*pending_, t); !st) co_return st;
    }

    link_ = std::make_unique<Link>(std::move(*pending_));
    pending_.reset();
    if (abortCause()) {
      link_->close();
      co_return fail(aborted());
    }

    if (t.tls) {
      // The context outlives the stream's SSL object.
      auto& ctx = sslCtx_.emplace(ssl::context::tls_client);
      ctx.set_verify_mode(ssl::verify_peer);
      std::string caFile = envOr(o.caFile, "SSL_CERT_FILE");
      std::string caDir = envOr(o.caDir, "SSL_CERT_DIR");
      error_code vec;
      if (caFile.empty() && caDir.empty()) {
        ctx.set_default_verify_paths(vec);
      } else {
        if (!caFile.empty()) ctx.load_verify_file(caFile, vec);
        if (!vec && !caDir.empty()) ctx.add_verify_path(caDir, vec);
      }
      if (vec) co_return fail(errorf("websocket: load CA certificates: {}", vec.message()));
      auto& tls = link_->startTLS(ctx);
      error_code addrErr;
      net::ip::make_address(t.server.host, addrErr);
      // SNI only for names; certificates are checked against the host as
      // written, IP addresses included.
      if (addrErr) SSL_set_tlsext_host_name(tls.native_handle(), t.server.host.c_str());
      tls.set_verify_callback(ssl::host_name_verification(t.server.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return fail(errorf("tls: {}", tec.message()));
    }

    ws_.emplace(*link_);
    ws_->auto_fragment(false);
    ws_->read_message_max(o.readLimit);
    ws_->write_buffer_bytes(1 << 18);
    ws_->binary(true);
    std::string protocols;
    for (const auto& p : o.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
    transport::Header extra = o.header;
    ws_->set_option(websocket::stream_base::decorator([extra, protocols](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      for (const auto& [k, v] : extra.fields()) req.set(k, v);
    }));
    websocket::response_type res;
    auto [hec] = co_await ws_->async_handshake(res, t.hostHeader, t.path, kTuple);
    if (hec) {
      int status = res.result_int();
      if (status != 0 && status != 101) {
        transport::Header h;
        for (const auto& f : res) h.add(std::string(f.name_string()), std::string(f.value()));
        std::string body = std::move(res.body());
        if (body.size() > o.maxErrorBody) body.resize(o.maxErrorBody);
        co_return fail(Error(std::make_shared<DialError>(status, std::string(res.reason()), std::move(h), std::move(body))));
      }
      if (abortCause()) co_return fail(aborted());
      co_return fail(errorf("websocket: handshake: {}", hec.message()));
    }
    for (const auto& f : res) respHeader_.add(std::string(f.name_string()), std::string(f.value()));
    protocol_ = respHeader_.get("Sec-WebSocket-Protocol");
    if (!protocol_.empty() &&
        std::find(o.protocols.begin(), o.protocols.end(), protocol_) == o.protocols.end()) {
      co_return fail(errorf("websocket: the server selected the subprotocol {}, which was not offered",
                            gotext::quote(protocol_)));
    }
    co_return Status{};
  }

  // The HTTP CONNECT tunnel through the proxy to the server's host and port.
  net::awaitable<Status> connectTunnel(tcp::socket& s, const Target& t) {
    std::string authority = transport::URLParts{"", "", t.server.host, t.server.effectivePort(), ""}.hostPort();
    std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
    if (!t.proxy->userinfo.empty()) {
      // The user and password as Go's URL parser decodes them.
      auto user = gotext::pathUnescape(t.proxy->userinfo);
      if (!user) co_return fail(errorf("websocket: bad proxy user information"));
      req += "Proxy-Authorization: Basic " + base64(*user) + "\r\n";
    }
    req += "\r\n";
    auto [wec, wn] = co_await net::async_write(s, net::buffer(req), kTuple);
    if (wec) co_return fail(errorf("proxyconnect tcp: {}", wec.message()));
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    auto [rec, rn] = co_await http::async_read_header(s, buf, parser, kTuple);
    if (rec) co_return fail(errorf("proxyconnect tcp: {}", rec.message()));
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      co_return fail(errorf("proxyconnect tcp: the proxy answered {} {}", res.result_int(), std::string(res.reason())));
    }
    co_return Status{};
  }

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::jthread thread_;

  // On the loop's thread only.
  std::optional<tcp::socket> pending_;  // while connecting, before the Link
  std::unique_ptr<Link> link_;
  std::optional<ssl::context> sslCtx_;
  std::optional<Socket> ws_;
  std::string readBuf_;
  std::optional<StringBuffer> readDyn_;

  std::string protocol_;
  transport::Header respHeader_;

  std::mutex readMu_, writeMu_;
  mutable std::mutex mu_;
  std::optional<Error> abortCause_;
  std::function<bool()> unbind_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace

std::string CloseError::text() const {
  std::string s = fmt::format("websocket: close {}", code_);
  std::string name = closeName(code_);
  if (!name.empty()) s += " (" + name + ")";
  if (!reason_.empty()) s += ": " + reason_;
  return s;
}

Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, DialOptions options) {
  auto t = targetOf(url, options);
  if (!t) return fail(t.error());
  auto c = std::make_unique<ConnImpl>();
  if (auto st = c->dial(ctx, *t, std::move(options)); !st) return fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace kelvo::ws
