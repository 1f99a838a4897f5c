#include "internal/cli/login_callback.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/transport/transport.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::cli {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The wording Go's HTTP server ends Serve with after Close.
constexpr std::string_view kServerClosed = "http: Server closed";

// The most a request's line and header fields, and its body, may take.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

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

// ---- the requests: HTTP/1.x as RFC 9112 frames them -------------------------

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Whether a comma-separated field value lists token (any case).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = trimChars(value.substr(0, comma), " \t");
    if (asciiLower(item) == token) return true;
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return false;
}

// The head of a request, and how its body is framed.
struct RequestHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 × major + minor
  bool keepAlive = true;
  bool chunked = false;
  std::uint64_t contentLength = 0;
};

// Parses the request line and header fields (head ends with the blank
// line). Any fault in the framing (a bad line, two different lengths, a
// length with chunked coding, a coding other than chunked last, which leaves
// the body's end unknown) is nullopt: the connection is then dropped without
// an answer.
std::optional<RequestHead> parseHead(std::string_view head) {
  RequestHead h;
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  head.remove_prefix(lineEnd + 2);

  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return std::nullopt;
  for (unsigned char c : target) {
    if (c <= ' ' || c == 0x7f) return std::nullopt;
  }
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return std::nullopt;
  }
  h.method = std::string(method);
  h.target = std::string(target);
  h.version = (version[5] - '0') * 10 + (version[7] - '0');

  std::optional<std::string> connection, transferEncoding, contentLength;
  while (!head.starts_with("\r\n")) {
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return std::nullopt;
    std::string name = asciiLower(line.substr(0, colon));
    std::string_view value = trimChars(line.substr(colon + 1), " \t");
    for (unsigned char c : value) {
      if ((c < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
    }
    // Repeated fields join with ", ", as one field.
    auto join = [&](std::optional<std::string>& into) {
      into = into ? *into + ", " + std::string(value) : std::string(value);
    };
    if (name == "connection") {
      join(connection);
    } else if (name == "transfer-encoding") {
      join(transferEncoding);
    } else if (name == "content-length") {
      // The same length twice stands for one; two lengths frame nothing.
      if (contentLength && *contentLength != value) return std::nullopt;
      contentLength = std::string(value);
    }
  }

  h.keepAlive = h.version >= 11 ? !(connection && listsToken(*connection, "close"))
                                : connection && listsToken(*connection, "keep-alive");
  if (transferEncoding) {
    if (contentLength) return std::nullopt;
    std::string_view codings = *transferEncoding;
    auto last = codings.rfind(',');
    std::string_view final = trimChars(last == std::string_view::npos ? codings : codings.substr(last + 1), " \t");
    if (asciiLower(final) != "chunked") return std::nullopt;
    h.chunked = true;
  } else if (contentLength) {
    if (contentLength->empty() || contentLength->size() > 18) return std::nullopt;
    for (char c : *contentLength) {
      if (c < '0' || c > '9') return std::nullopt;
      h.contentLength = h.contentLength * 10 + static_cast<unsigned>(c - '0');
    }
  }
  return h;
}

// How far a chunked body in the first bytes of in goes: its end, nullopt
// when more bytes are needed, or -1 for a fault (bad framing, or a body
// over kBodyLimit).
std::optional<long> chunkedEnd(std::string_view in) {
  std::size_t pos = 0, body = 0;
  for (;;) {
    auto eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return in.size() - pos > kHeadLimit ? std::optional<long>(-1) : std::nullopt;
    std::string_view sizeLine = in.substr(pos, eol - pos);
    sizeLine = sizeLine.substr(0, sizeLine.find(';'));
    sizeLine = trimChars(sizeLine, " \t");
    if (sizeLine.empty() || sizeLine.size() > 8) return -1;
    std::size_t size = 0;
    for (char c : sizeLine) {
      int d = codec::hexDigitValue(c);
      if (d < 0) return -1;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    pos = eol + 2;
    if (size == 0) break;
    body += size;
    if (body > kBodyLimit) return -1;
    if (in.size() < pos + size + 2) return std::nullopt;
    if (in.substr(pos + size, 2) != "\r\n") return -1;
    pos += size + 2;
  }
  // The trailer fields, then the blank line.
  for (;;) {
    auto eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return in.size() - pos > kHeadLimit ? std::optional<long>(-1) : std::nullopt;
    bool blank = eol == pos;
    pos = eol + 2;
    if (blank) return static_cast<long>(pos);
  }
}

// The answer in Go's form of the status line, the fields in the order they
// were set, and the length of the body.
std::string responseBytes(const RequestHead& req, const callbackReply& reply, bool keepAlive) {
  std::string text = transport::statusText(reply.status);
  if (text.empty()) text = "status code " + std::to_string(reply.status);
  std::string out = "HTTP/" + std::to_string(req.version / 10) + "." + std::to_string(req.version % 10) + " " +
                    std::to_string(reply.status) + " " + text + "\r\n";
  out += "Content-Type: " + reply.contentType + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  if (req.version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (req.version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  out += reply.body;
  return out;
}

}  // namespace

struct loopbackServer::Impl {
  // One connection: its socket, and the timer that closes it when a step
  // takes longer than the server allows.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;

    void close() {
      boost::system::error_code ignored;
      timer.cancel();
      socket.close(ignored);
    }
  };

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  bool serving = false;
  bool closed = false;

  // Touched on the server thread only.
  std::set<std::shared_ptr<Connection>> conns;
  bool stopping = false;

  callbackHandler handler;
  Duration headerTimeout{};
  std::shared_ptr<Channel<Error>> done = std::make_shared<Channel<Error>>(1);
  std::function<void()> ended;

  void finish(Error e) {
    done->trySend(std::move(e));
    if (ended) ended();
  }

  // Gives the connection headerTimeout from now for its next step.
  void arm(const std::shared_ptr<Connection>& c) {
    c->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(headerTimeout));
    c->timer.async_wait([c](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) c->socket.close(ignored);
    });
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> connection(tcp::socket socket);
  // Reads more bytes of the connection onto in; false once it fails.
  net::awaitable<bool> readMore(Connection& c, std::string& in);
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

net::awaitable<bool> loopbackServer::Impl::readMore(Connection& c, std::string& in) {
  char chunk[16 * 1024];
  auto [ec, n] = co_await c.socket.async_read_some(net::buffer(chunk), kTuple);
  if (ec) co_return false;
  in.append(chunk, n);
  co_return true;
}

net::awaitable<void> loopbackServer::Impl::connection(tcp::socket socket) {
  auto c = std::make_shared<Connection>(std::move(socket));
  if (stopping) co_return;
  conns.insert(c);
  // Bytes read and not yet used: a client may send its next request before
  // it has this one's answer.
  std::string in;
  for (;;) {
    arm(c);
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && in.size() < kHeadLimit) {
      if (!co_await readMore(*c, in)) break;
    }
    if (headEnd == std::string::npos || headEnd + 4 > kHeadLimit) break;
    auto req = parseHead(std::string_view(in).substr(0, headEnd + 4));
    if (!req) break;
    in.erase(0, headEnd + 4);

    // The body is read and dropped: the handler answers from the target.
    arm(c);
    std::optional<long> bodyEnd;
    if (req->chunked) {
      while (!(bodyEnd = chunkedEnd(in))) {
        if (!co_await readMore(*c, in)) break;
      }
    } else if (req->contentLength <= kBodyLimit) {
      while (in.size() < req->contentLength) {
        if (!co_await readMore(*c, in)) break;
      }
      if (in.size() >= req->contentLength) bodyEnd = static_cast<long>(req->contentLength);
    }
    if (!bodyEnd || *bodyEnd < 0) break;
    in.erase(0, static_cast<std::size_t>(*bodyEnd));

    callbackReply reply = handler(callbackRequest{req->method, req->target});
    bool keepAlive = req->keepAlive && !stopping;
    std::string res = responseBytes(*req, reply, keepAlive);
    arm(c);
    auto [wec, wn] = co_await net::async_write(c->socket, net::buffer(res), kTuple);
    if (wec || !keepAlive) break;
  }
  conns.erase(c);
  boost::system::error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  c->close();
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
      for (const auto& c : im.conns) c->close();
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
