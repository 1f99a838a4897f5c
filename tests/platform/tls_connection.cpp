#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/ws/tls.h"
#include "tests/platform/connection.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace {

namespace net = boost::asio;

// TLS with the client's own buffers of records (internal/ws/tls.h): bulk
// streams through the emulator cost a system call per 256 KiB rather than
// per record.
class TlsStream : public ByteStream {
 public:
  TlsStream(net::ip::tcp::socket& s, ws::TlsSocket& tls) : s_(s), tls_(tls) {}
  net::any_io_executor executor() override { return s_.get_executor(); }
  void readSome(net::mutable_buffer buffer, Handler handler) override { tls_.readSome(buffer, std::move(handler)); }
  void writeSome(std::vector<net::const_buffer> buffers, Handler handler) override {
    tls_.writeSome(buffers, std::move(handler));
  }
  void close() override {
    boost::system::error_code ignored;
    s_.close(ignored);
  }
  net::ip::tcp::socket& socket() override { return s_; }
  ws::TlsSocket* tls() override { return &tls_; }

 private:
  net::ip::tcp::socket& s_;
  ws::TlsSocket& tls_;
};

}  // namespace

void startTlsConnection(Server::Impl& impl, net::ip::tcp::socket socket, net::ssl::context& tls) {
  auto ex = socket.get_executor();
  net::co_spawn(
      ex,
      [&impl, &tls, sock = std::move(socket)]() mutable -> net::awaitable<void> {
        ws::TlsSocket records(sock);
        auto hec = co_await records.handshakeServer(tls);
        if (hec) co_return;
        TlsStream stream(sock, records);
        co_await serveConnection(impl, stream);
        co_await records.shutdown();
      },
      net::detached);
}

}  // namespace kelvo::emulator
