// One client connection of the emulator, plain or over TLS, behind one
// byte-stream interface: the HTTP exchanges (session.cpp) and Beast's HTTP
// reads and writes are compiled once for both kinds of connection, and each
// stream's own I/O in a file of its own (plain_connection.cpp,
// tls_connection.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tests/platform/server_impl.h"

namespace kelvo::ws {
class TlsSocket;
}

namespace kelvo::emulator {

// The reads and writes of one connection's stream.
class ByteStream {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void readSome(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void writeSome(std::vector<boost::asio::const_buffer> buffers, Handler handler) = 0;
  // Closes the connection at once (no TLS close, no lingering).
  virtual void close() = 0;
  // The socket, and the TLS over it (null for plain TCP), for a WebSocket
  // whose frames are read and written on its handlers' threads.
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  virtual ws::TlsSocket* tls() { return nullptr; }
};

// A ByteStream's handler as the streams take it. Boost 1.81's Beast streams
// cannot post to the executor that an any_completion_handler carries, so the
// handler runs on the stream's own executor (the connection's I/O thread, where
// its coroutine runs too) and keeps its cancellation slot.
struct StreamHandler {
  ByteStream::Handler handler;
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
  void operator()(boost::system::error_code ec, std::size_t n) { std::move(handler)(ec, n); }
};

// A ByteStream as an Asio stream (AsyncReadStream and AsyncWriteStream), for
// Beast's HTTP operations. A read fills the first non-empty buffer.
class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit AnyStream(ByteStream& s) : s_(&s) {}
  executor_type get_executor() { return s_->executor(); }
  ByteStream& byteStream() { return *s_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* s, boost::asio::mutable_buffer b) { s->readSome(b, std::move(handler)); },
        token, s_, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> all;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      all.emplace_back(*it);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStream* s, std::vector<boost::asio::const_buffer> b) {
          s->writeSome(std::move(b), std::move(handler));
        },
        token, s_, std::move(all));
  }

 private:
  ByteStream* s_;
};

// Wakes one coroutine that waits on a timer of its own I/O thread. The wake-up
// moves the expiry into the past rather than cancelling, so that a wait that
// has not started yet when it arrives still ends at once.
struct Waker {
  explicit Waker(const boost::asio::any_io_executor& ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
  void wake() {
    boost::asio::post(timer.get_executor(), [self = self.lock()] {
      if (self) self->timer.expires_at(boost::asio::steady_timer::time_point::min());
    });
  }
  boost::asio::steady_timer timer;
  std::weak_ptr<Waker> self;
};

inline std::shared_ptr<Waker> makeWaker(const boost::asio::any_io_executor& ex) {
  auto w = std::make_shared<Waker>(ex);
  w->self = w;
  return w;
}

inline std::function<void()> wakeOf(const std::shared_ptr<Waker>& waker) {
  return [weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock()) w->wake();
  };
}

// Where the routes' answers are made: a pool beside the I/O threads, since a
// route may block (listener.cpp).
boost::asio::any_io_executor answerExecutor(Server::Impl& impl);

// Serves the requests of one connection until it ends.
boost::asio::awaitable<void> serveConnection(Server::Impl& impl, ByteStream& stream);

// Serves one accepted connection on its socket's I/O thread, over plain
// HTTP or over TLS with the server's context.
void startPlainConnection(Server::Impl& impl, boost::asio::ip::tcp::socket socket);
void startTlsConnection(Server::Impl& impl, boost::asio::ip::tcp::socket socket,
                        boost::asio::ssl::context& tls);

}  // namespace kelvo::emulator
