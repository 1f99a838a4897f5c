/*
 * Talks blocking HTTP/1.1 to a server under test. A base URL is split into an Endpoint, a Call is
 * turned into a Beast request, and a fresh socket carries it. send() reads one whole answer, while
 * WatchReader and RawConnection keep the socket and its io_context in an Impl to read later.
 * Connection setup throws when it fails; a failed exchange is reported as noAnswer.
 */
#include "tests/platform_tests/client_support.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace kelvo::emulator::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
};

Endpoint parse(const std::string& base) {
  Endpoint e;
  std::string rest = base;
  if (rest.starts_with("https://")) {
    e.tls = true;
    rest = rest.substr(8);
  } else if (rest.starts_with("http://")) {
    rest = rest.substr(7);
  }
  auto colon = rest.rfind(':');
  e.host = rest.substr(0, colon);
  e.port = rest.substr(colon + 1);
  return e;
}

http::request<http::string_body> build(const Endpoint& e, const Call& call) {
  http::request<http::string_body> req{http::string_to_verb(call.method), call.target, 11};
  req.set(http::field::host, e.host + ":" + e.port);
  // set() replaces a field of the same name, so of a header given twice the last value is sent,
  // and a call may override Host.
  for (const auto& [k, v] : call.headers) req.set(k, v);
  if (!call.body.empty() || call.method == "POST" || call.method == "PATCH" || call.method == "PUT") {
    req.body() = call.body;
    req.prepare_payload();
  }
  return req;
}

// A safety net so that a broken server fails a test instead of hanging it.
void limitReads(tcp::socket& s) {
  timeval tv{20, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

template <class Stream>
Response exchange(Stream& s, http::request<http::string_body>& req) {
  Response out;
  beast::error_code ec;
  http::write(s, req, ec);
  if (ec) {
    out.noAnswer = true;
    return out;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer over the limit would be a read error and so look like noAnswer; the tests ask for
  // answers of up to 5 MiB.
  parser.body_limit(64 * 1024 * 1024);
  http::read(s, buffer, parser, ec);
  if (ec) {
    out.noAnswer = true;
    return out;
  }
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // header() looks names up as they are stored, so they are lowered here; the unsigned char
    // keeps a negative char out of tolower.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

// The socket refers to io, which must therefore outlive it; each caller declares io first.
tcp::socket connect(net::io_context& io, const Endpoint& e) {
  tcp::resolver resolver(io);
  tcp::socket s(io);
  net::connect(s, resolver.resolve(e.host, e.port));
  limitReads(s);
  return s;
}

}  // namespace

std::string Response::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

Response send(const std::string& baseURL, const Call& call, const std::string& caFile) {
  Endpoint e = parse(baseURL);
  net::io_context io;
  auto req = build(e, call);
  if (!e.tls) {
    tcp::socket s = connect(io, e);
    return exchange(s, req);
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(caFile);
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<tcp::socket> s(connect(io, e), ctx);
  // Must be set before the handshake, which throws when the chain or the host name fails.
  s.set_verify_callback(ssl::host_name_verification(e.host));
  s.handshake(ssl::stream_base::client);
  return exchange(s, req);
}

struct WatchReader::Impl {
  net::io_context io;
  std::optional<tcp::socket> socket;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  std::string pending;
  bool ended = false;
};

WatchReader::WatchReader(const std::string& baseURL, const Call& call) : impl_(std::make_unique<Impl>()) {
  Endpoint e = parse(baseURL);
  impl_->socket.emplace(connect(impl_->io, e));
  auto req = build(e, call);
  http::write(*impl_->socket, req);
  // A watch may run without end, so its body has no limit.
  impl_->parser.body_limit(boost::none);
  // Stops after the header, so that status() can answer while the events are still to come.
  http::read_header(*impl_->socket, impl_->buffer, impl_->parser);
}

// Defaulted here, where Impl is complete, as unique_ptr needs for its deletion.
WatchReader::WatchReader(WatchReader&&) noexcept = default;
WatchReader::~WatchReader() = default;

int WatchReader::status() const { return static_cast<int>(impl_->parser.get().result_int()); }

// Hands out the lines already received before it reads again or reports the end: after
// "one\ntwo\n" arrives in one read, the second call returns "two" without touching the socket. A
// last piece without a newline is dropped.
std::optional<std::string> WatchReader::next() {
  for (;;) {
    std::string& body = impl_->parser.get().body();
    impl_->pending += body;
    // Emptied because the parser appends to it; otherwise the same bytes would be added to pending
    // twice.
    body.clear();
    if (auto nl = impl_->pending.find('\n'); nl != std::string::npos) {
      std::string line = impl_->pending.substr(0, nl);
      impl_->pending.erase(0, nl + 1);
      return line;
    }
    if (impl_->ended || impl_->parser.is_done()) return std::nullopt;
    beast::error_code ec;
    http::read_some(*impl_->socket, impl_->buffer, impl_->parser, ec);
    if (ec) impl_->ended = true;
  }
}

void WatchReader::close() {
  beast::error_code ec;
  impl_->socket->shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket->close(ec);
}

struct RawConnection::Impl {
  net::io_context io;
  std::optional<tcp::socket> socket;
};

// Sends without reading, so a request the server holds does not block the test here.
RawConnection::RawConnection(const std::string& baseURL, const Call& call) : impl_(std::make_unique<Impl>()) {
  Endpoint e = parse(baseURL);
  impl_->socket.emplace(connect(impl_->io, e));
  auto req = build(e, call);
  http::write(*impl_->socket, req);
}

RawConnection::~RawConnection() = default;

Response RawConnection::read() {
  Response out;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code ec;
  http::read(*impl_->socket, buffer, parser, ec);
  if (ec) {
    out.noAnswer = true;
    return out;
  }
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  return out;
}

void RawConnection::close() {
  beast::error_code ec;
  impl_->socket->shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket->close(ec);
}

}  // namespace kelvo::emulator::testing
