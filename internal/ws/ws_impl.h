// The connection object of the WebSocket client and the byte stream under
// it, shared by the files that make it up: ws.cpp (the connection's
// operations), ws_dial.cpp (the dial: TCP, proxy tunnel and TLS),
// ws_upgrade.cpp (the WebSocket handshake) and ws_link.cpp (the TLS and TCP
// byte stream). Only those files include it. The dial runs on the
// connection's event-loop thread; once it is done, the frames are read and
// written straight on the socket by the callers and the connection's reader
// and writer threads (frames.h), and the loop's thread ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "internal/base/clock.h"
#include "internal/transport/urlparts.h"
#include "internal/ws/frames.h"
#include "internal/ws/tls.h"
#include "internal/ws/ws.h"

namespace kelvo::ws::detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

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

// The connection's bytes, over plain TCP or over TLS (tls.h): one
// WebSocket stream type serves both (ws_link.cpp).
class Link {
 public:
  explicit Link(tcp::socket s);
  ~Link();

  tcp::socket& socket() { return socket_; }
  // The TLS over the socket; null for plain TCP.
  TlsSocket* tls() { return tls_.get(); }
  net::any_io_executor executor() { return socket_.get_executor(); }
  // TLS over the connection, the certificate checked for host.
  net::awaitable<error_code> handshakeTLS(ssl::context& ctx, const std::string& host);
  void readSome(net::mutable_buffer b, Handler h);
  // Sends every byte of b before it completes, after the writes called
  // before it: the frames the connection writes itself and Beast's control
  // frames never interleave.
  void writeSome(std::vector<net::const_buffer> b, Handler h);
  void shutdownSend();
  void close();

 private:
  struct Write {
    std::vector<net::const_buffer> buffers;  // what is still to send
    Handler handler;
    std::size_t sent = 0;
  };
  void startWrite();

  tcp::socket socket_;
  std::unique_ptr<TlsSocket> tls_;
  std::deque<Write> writes_;  // the front one is under way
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

// Where a dial goes: the server, and the proxy in front of it.
struct Target {
  bool tls = false;
  transport::URLParts server;
  std::string hostHeader;  // host[:port], the port only when not the scheme's default
  std::string path;        // path and query, "/" at least
  std::optional<transport::URLParts> proxy;
};

// A one-shot completion that a blocking caller waits for.
template <class T>
class Completion {
 public:
  void set(T v) {
    // Told under the lock: the waiter may destroy this as soon as it sees
    // the value.
    std::lock_guard lk(mu_);
    value_ = std::move(v);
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
  ConnImpl();
  // No call may be under way any more: the owner has its threads back.
  ~ConnImpl() override;
  // Connects, tunnels, secures and upgrades (ws_dial.cpp).
  Status dial(const Context& ctx, const Target& t, DialOptions o);

  const std::string& protocol() const override { return protocol_; }
  const transport::Header& responseHeader() const override { return respHeader_; }
  Result<Message> read() override;
  Status read(Message& m) override;
  Status writeBinary(std::string_view data) override;
  Status close(int code, std::string_view reason) override;
  void abort() override;

 private:
  void abortWith(Error cause);
  std::optional<Error> abortCause() const;
  Error aborted() const;
  net::awaitable<Status> handshake(Target t, DialOptions o);
  // The TCP connection to the proxy or the server, in pending_
  // (ws_link.cpp).
  net::awaitable<Status> connectTCP(const Target& t);
  // The HTTP CONNECT tunnel through the proxy to the server's host and
  // port (ws_link.cpp).
  net::awaitable<Status> connectTunnel(tcp::socket& s, const Target& t);
  // The WebSocket handshake over link_; the bytes read past its answer
  // go to leftover_ (ws_upgrade.cpp).
  net::awaitable<Status> upgrade(const Target& t, const DialOptions& o);

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::jthread thread_;

  // On the loop's thread only, while dialing.
  std::optional<tcp::socket> pending_;  // while connecting, before the Link
  std::unique_ptr<Link> link_;
  std::optional<ssl::context> sslCtx_;
  std::string leftover_;

  std::string protocol_;
  transport::Header respHeader_;

  // Once dialed: the frames.
  std::unique_ptr<Channel> channel_;
  std::unique_ptr<Frames> frames_;

  mutable std::mutex mu_;
  std::optional<Error> abortCause_;  // under mu_
  std::function<bool()> unbind_;
  std::shared_ptr<Timer> timer_;
};

// "ws://…" and friends as a Target, with the proxy the environment names.
Result<Target> targetOf(std::string_view url, const DialOptions& o);

}  // namespace kelvo::ws::detail
