/*
 * Accepts connections one at a time on a background thread, reads one HTTP request from each,
 * passes it to the handler as plain strings and writes the answer before closing. The constructor
 * binds the port and starts the thread; the destructor sets a flag, connects to its own port to
 * end the blocking accept, and joins. The handler runs on that one thread, so a slow one holds up
 * both the next connection and the destructor.
 */
#include "tests/platform/upload_sink.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kelvo::emulator {

namespace {
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
}  // namespace

struct UploadSink::Impl {
  std::uint64_t bodyLimit;
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  Impl(std::uint64_t limit, Handler h) : bodyLimit(limit), handler(std::move(h)) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Port 0 above lets the system choose; the choice is read back before the thread starts, so
    // port() needs no lock.
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    stopping = true;
    // A connection of our own wakes the blocking accept.
    try {
      net::io_context wio;
      tcp::socket s(wio);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    } catch (...) {
    }
    if (thread.joinable()) thread.join();
  }

  void acceptLoop() {
    while (!stopping) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      // Checked again after accept, because the connection that ended the wait may be the
      // destructor's own.
      if (stopping) return;
      if (ec) continue;
      serve(sock);
    }
  }

  void serve(tcp::socket& sock) {
    struct timeval tv{30, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();

    SinkRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Moved, not copied: uploads can be large, and the parser is not read for its body again.
    in.body = std::move(req.body());
    SinkAnswer out = handler(in);

    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::content_type, "text/plain");
    // Set after the default Content-Type, so a handler's own value replaces it.
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.keep_alive(false);
    res.body() = std::move(out.body);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
};

UploadSink::UploadSink(std::uint64_t bodyLimit, Handler handler)
    : impl_(std::make_unique<Impl>(bodyLimit, std::move(handler))) {}

UploadSink::~UploadSink() = default;

unsigned short UploadSink::port() const { return impl_->port; }

}  // namespace kelvo::emulator
