// TLS over a TCP socket with buffers of its own, for the WebSocket client's
// connections and for the loopback servers that tests and benchmarks run.
// Asio's TLS stream keeps a 17 KiB buffer between OpenSSL and the socket,
// which costs a system call per TLS record (16 KiB) each way; here one
// receive takes up to 256 KiB of records, and the records of one write leave
// in one send. Every call runs on the socket's executor; reads and writes
// may be under way at the same time, one of each. Include it only where
// Asio is compiled anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

struct ssl_st;

namespace kelvo::ws {

class TlsSocket {
 public:
  using error_code = boost::system::error_code;
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  // The socket stays the caller's and must outlive this.
  explicit TlsSocket(boost::asio::ip::tcp::socket& socket);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  // The client's handshake: SNI for a name, the certificate checked against
  // host as written (an IP address included). Errors as Asio's TLS stream
  // reports them (the ssl category, stream_truncated at an early end).
  boost::asio::awaitable<error_code> handshakeClient(boost::asio::ssl::context& ctx, const std::string& host);
  // The server's handshake.
  boost::asio::awaitable<error_code> handshakeServer(boost::asio::ssl::context& ctx);
  // Sends close_notify and waits for the peer's (or the connection's end).
  boost::asio::awaitable<void> shutdown();

  // As a stream's async_read_some: as many decrypted bytes as are here and
  // fit, else waits for records; eof after the peer's close_notify,
  // stream_truncated at an end without one.
  void readSome(boost::asio::mutable_buffer b, Handler h);
  // As a stream's async_write_some: every buffer is taken; completes once
  // their records have been sent.
  void writeSome(const std::vector<boost::asio::const_buffer>& b, Handler h);

  // The ends of the records as OpenSSL reads and writes them (its BIO).
  std::size_t takeRecords(char* to, std::size_t n);
  void putRecords(const char* from, std::size_t n);

 private:
  boost::asio::awaitable<error_code> handshake(boost::asio::ssl::context& ctx, bool client, const std::string& host);
  // Runs h on the socket's executor after the initiating call has returned.
  void complete(Handler h, error_code ec, std::size_t n);
  void readRecords(boost::asio::mutable_buffer b, Handler h);
  // Sends what OpenSSL has written, then completes the waiting write once
  // its records have left.
  void flush();

  boost::asio::ip::tcp::socket& socket_;
  ssl_st* ssl_ = nullptr;
  // Received records not yet read by OpenSSL: in_[inPos_, inEnd_).
  std::vector<char> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  error_code readFailed_;
  // Records written by OpenSSL and not yet sent; those being sent.
  std::string out_, sending_;
  bool sendBusy_ = false;
  std::uint64_t written_ = 0;  // bytes of records put into out_ so far
  struct Waiting {
    Handler handler;
    std::size_t plain;  // the caller's bytes it encrypted
    std::uint64_t end;  // written_ once its records were in out_
  };
  std::optional<Waiting> waiting_;
  error_code sendFailed_;
};

}  // namespace kelvo::ws
