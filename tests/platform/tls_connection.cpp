#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using Stream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

class TlsStream : public ByteStream {
 public:
  explicit TlsStream(Stream& s) : s_(s) {}
  net::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(net::mutable_buffer buffer, Handler handler) override {
    s_.async_read_some(buffer, StreamHandler{std::move(handler)});
  }
  void writeSome(std::vector<net::const_buffer> buffers, Handler handler) override {
    s_.async_write_some(std::move(buffers), StreamHandler{std::move(handler)});
  }
  void close() override {
    boost::system::error_code ignored;
    s_.next_layer().socket().close(ignored);
  }

 private:
  Stream& s_;
};

}  // namespace

void startTlsConnection(Server::Impl& impl, net::ip::tcp::socket socket, net::ssl::context& tls) {
  auto ex = socket.get_executor();
  net::co_spawn(
      ex,
      [&impl, &tls, sock = std::move(socket)]() mutable -> net::awaitable<void> {
        Stream s(beast::tcp_stream(std::move(sock)), tls);
        auto [hec] = co_await s.async_handshake(net::ssl::stream_base::server, kTuple);
        if (hec) co_return;
        TlsStream stream(s);
        co_await serveConnection(impl, stream);
        auto [sec] = co_await s.async_shutdown(kTuple);
        (void)sec;
      },
      net::detached);
}

}  // namespace kelvo::emulator
