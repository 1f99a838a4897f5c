/*
 * Serves one TCP socket without encryption. startPlainConnection() moves the socket into a
 * detached coroutine and wraps it as a ByteStream, which serveConnection() then works on until the
 * connection is done.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

namespace {

namespace net = boost::asio;

class PlainStream : public ByteStream {
 public:
  explicit PlainStream(boost::beast::tcp_stream& s) : s_(s) {}
  net::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(net::mutable_buffer buffer, Handler handler) override {
    s_.async_read_some(buffer, StreamHandler{std::move(handler)});
  }
  void writeSome(std::vector<net::const_buffer> buffers, Handler handler) override {
    s_.async_write_some(std::move(buffers), StreamHandler{std::move(handler)});
  }
  void close() override {
    boost::system::error_code ignored;
    s_.socket().close(ignored);
  }
  net::ip::tcp::socket& socket() override { return s_.socket(); }

 private:
  // Not owned: the stream must outlive this adapter, so the coroutine below declares it first.
  boost::beast::tcp_stream& s_;
};

}  // namespace

void startPlainConnection(Server::Impl& impl, net::ip::tcp::socket socket) {
  // Taken before the socket is moved into the lambda. The coroutine keeps only a reference to
  // impl, which must therefore outlive it.
  auto ex = socket.get_executor();
  net::co_spawn(
      ex,
      [&impl, sock = std::move(socket)]() mutable -> net::awaitable<void> {
        boost::beast::tcp_stream s(std::move(sock));
        PlainStream stream(s);
        co_await serveConnection(impl, stream);
        boost::beast::error_code ignored;
        s.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
      },
      net::detached);
}

}  // namespace kelvo::emulator
