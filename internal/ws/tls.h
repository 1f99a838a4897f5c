// TLS over a TCP socket with buffers of its own, for the WebSocket client's
// connections and for the loopback servers that tests and benchmarks run.
// Asio's TLS stream keeps a 17 KiB buffer between OpenSSL and the socket,
// which costs a system call per TLS record (16 KiB) each way; here one
// receive takes up to 256 KiB of records, and the records of one write leave
// in one send. OpenSSL seals and opens every record; this class only carries
// the records between its BIO and the socket. Every call runs on the
// socket's executor; reads and writes may be under way at the same time, one
// of each. Once the handshake is done, a connection may instead read and
// write on two threads of its own (frames.h): the duplex calls then open and
// seal records under one lock on the SSL object, and the caller does the
// socket's I/O outside it, so neither thread waits for the other's system
// calls. Include it only where Asio is compiled anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // OpenSSL's verdict on the server's certificate (an X509_V_ERR_ code)
  // once a client's handshake has failed; X509_V_OK when it failed for
  // another reason.
  long verifyResult() const;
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

  // --- The duplex calls: a reader thread and a writer thread at once. ---
  // From now on the peer cannot renegotiate, so a write never reads.
  void beginDuplex();
  // As many decrypted bytes as the records received hold and fit in n;
  // 0 with no error: receive more into recordSpace, then call received.
  // eof after the peer's close_notify.
  std::size_t open(char* to, std::size_t n, error_code& ec);
  boost::asio::mutable_buffer recordSpace();
  // The bytes of records received and not yet opened, and of those opened
  // and not yet read.
  std::size_t buffered();
  void received(std::size_t n);
  // As received, for n bytes of records that came into b instead (all that
  // was received before them opened): b gets a buffer of the socket's own
  // in exchange, to receive into next.
  void receivedInto(std::vector<char>& b, std::size_t n);
  // Records received past the last ones opened that go back before any
  // later ones (a reader that received ahead and stopped).
  void putBack(const char* from, std::size_t n);
  // Encrypts the pieces: records becomes their records, after any that
  // OpenSSL wrote before them (a key update the peer asked for while
  // reading); its buffer is reused. One seal at a time; a seal may run
  // beside open.
  error_code seal(std::span<const std::string_view> pieces, std::string& records);

  // The ends of the records as OpenSSL reads and writes them (its BIO).
  std::size_t takeRecords(char* to, std::size_t n);
  void putRecords(const char* from, std::size_t n);

 private:
  boost::asio::awaitable<error_code> handshake(boost::asio::ssl::context& ctx, bool client, const std::string& host);
  // Runs h on the socket's executor after the initiating call has returned.
  void complete(Handler h, error_code ec, std::size_t n);
  void readRecords(boost::asio::mutable_buffer b, Handler h);
  // Decrypts what the received records hold into b (under mu_).
  std::size_t decrypt(boost::asio::mutable_buffer b, error_code& ec);
  // Adds the bytes taken to `taken`.
  error_code encrypt(const char* data, std::size_t n, std::size_t& taken);
  // Sends what OpenSSL has written, then completes the waiting write once
  // its records have left.
  void flush();

  boost::asio::ip::tcp::socket& socket_;
  ssl_st* ssl_ = nullptr;
  // Held by every call into OpenSSL, so the duplex reader and writer take
  // turns on the SSL object; neither holds it over a system call.
  std::mutex mu_;
  std::string scratch_;  // the pieces' small heads, gathered into one record
  bool duplex_ = false;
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
