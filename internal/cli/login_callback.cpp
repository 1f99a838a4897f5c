#include "internal/cli/login_callback.h"

#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/gotext/gotext.h"

namespace kelvo::cli {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The wording Go's HTTP server ends Serve with after Close.
constexpr std::string_view kServerClosed = "http: Server closed";

Error systemError(std::string_view op, const boost::system::error_code& ec) {
  return errorf("{} tcp 127.0.0.1:0: {}", op, ec.message());
}

// The path and raw query of a request target (origin or absolute form).
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with("/")) {
    std::string_view rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string_view path = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  return {std::string(path), std::string(query)};
}

// The first value of key in a raw query, by the rules of Go's
// url.ParseQuery: pairs split at "&", pairs holding ";" or that do not
// decode are skipped.
std::optional<std::string> firstValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      query = {};
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    auto dk = gotext::queryUnescape(k);
    if (!dk) continue;
    auto dv = gotext::queryUnescape(v);
    if (!dv) continue;
    if (*dk == key) return *dv;
  }
  return std::nullopt;
}

// Compares without leaking through timing how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct loopbackServer::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool serving = false;
  bool closed = false;

  // Touched on the server thread only.
  std::set<beast::tcp_stream*> conns;
  bool stopping = false;

  callbackHandler handler;
  Duration headerTimeout{};
  std::shared_ptr<Channel<Error>> done = std::make_shared<Channel<Error>>(1);
  std::function<void()> ended;

  void finish(Error e) {
    done->trySend(std::move(e));
    if (ended) ended();
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> connection(tcp::socket socket);
};

net::awaitable<void> loopbackServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (stopping) {
        finish(newError(std::string(kServerClosed)));
        co_return;
      }
      if (ec == net::error::connection_aborted) continue;
      finish(systemError("accept", ec));
      co_return;
    }
    net::co_spawn(ioc, connection(std::move(socket)), net::detached);
  }
}

net::awaitable<void> loopbackServer::Impl::connection(tcp::socket socket) {
  auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
  if (stopping) co_return;
  conns.insert(stream.get());
  auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(headerTimeout);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1024 * 1024);
    stream->expires_after(timeout);
    auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, kTuple);
    if (hec) break;
    stream->expires_after(timeout);
    auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, kTuple);
    if (bec) break;
    http::request<http::string_body> req = parser.release();

    callbackRequest cr;
    cr.method = std::string(req.method_string());
    cr.target = std::string(req.target());
    callbackReply reply = handler(cr);

    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, reply.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive() && !stopping);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    stream->expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(*stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  conns.erase(stream.get());
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
}

loopbackServer::loopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

loopbackServer::~loopbackServer() { close(); }

Result<std::unique_ptr<loopbackServer>> loopbackServer::listen() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(systemError("listen", ec));
  return std::unique_ptr<loopbackServer>(new loopbackServer(std::move(impl)));
}

int loopbackServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string loopbackServer::address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

std::shared_ptr<Channel<Error>> loopbackServer::serve(callbackHandler handler, Duration headerTimeout,
                                                      std::function<void()> ended) {
  Impl& im = *impl_;
  if (im.serving || im.closed) return im.done;
  im.serving = true;
  im.handler = std::move(handler);
  im.headerTimeout = headerTimeout;
  im.ended = std::move(ended);
  net::co_spawn(im.ioc, im.acceptLoop(), net::detached);
  im.thread = std::thread([&im] {
    try {
      im.ioc.run();
    } catch (const std::exception& e) {
      im.finish(errorf("serve: {}", e.what()));
    }
  });
  return im.done;
}

void loopbackServer::close() {
  Impl& im = *impl_;
  if (im.closed) return;
  im.closed = true;
  if (im.serving) {
    net::post(im.ioc, [&im] {
      im.stopping = true;
      boost::system::error_code ignored;
      im.acceptor.cancel(ignored);
      for (beast::tcp_stream* c : im.conns) c->close();
    });
    if (im.thread.joinable()) im.thread.join();
  }
  boost::system::error_code ignored;
  im.acceptor.close(ignored);
}

std::string requestPath(std::string_view target) {
  std::string raw = splitTarget(target).first;
  auto path = gotext::pathUnescape(raw);
  return path ? *path : raw;
}

callbackHandler loginCallback(std::string state, std::shared_ptr<Channel<std::string>> codes,
                              std::function<void()> arrived) {
  return [state = std::move(state), codes = std::move(codes),
          arrived = std::move(arrived)](const callbackRequest& req) -> callbackReply {
    auto [rawPath, query] = splitTarget(req.target);
    auto path = gotext::pathUnescape(rawPath);
    if (path && *path == kCallbackPath) {
      auto got = firstValue(query, "state");
      if (got && sameSecret(*got, state)) {
        std::string code = firstValue(query, "code").value_or("");
        if (codes->trySend(std::move(code)) && arrived) arrived();
        return {200, "Signed in to Kelvo. You can close this tab.\n"};
      }
    }
    return {400, "unexpected request"};
  };
}

}  // namespace kelvo::cli
