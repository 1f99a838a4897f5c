#include "internal/ws/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>


// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using error_code = boost::system::error_code;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The most bytes of records one receive takes.
constexpr std::size_t kRecordRead = 256 * 1024;

error_code sslError() {
  auto e = ERR_get_error();
  return error_code(static_cast<int>(e), net::error::get_ssl_category());
}

// The end of the socket as TLS reports it: an end without close_notify is
// a truncation.
error_code socketError(const error_code& ec) { return ec == net::error::eof ? ssl::error::stream_truncated : ec; }

error_code failure(int why) {
  if (why == SSL_ERROR_ZERO_RETURN) return net::error::eof;
  if (why == SSL_ERROR_SSL) return sslError();
  return ssl::error::stream_truncated;
}

// A BIO whose reads and writes are the socket's buffers of records.
int bioWrite(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
  static_cast<TlsSocket*>(BIO_get_data(bio))->putRecords(data, n);
  *written = n;
  return 1;
}

int bioRead(BIO* bio, char* data, std::size_t n, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  *read = static_cast<TlsSocket*>(BIO_get_data(bio))->takeRecords(data, n);
  if (*read > 0) return 1;
  BIO_set_retry_read(bio);
  return 0;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* recordsBIO() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo TLS records");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(net::ip::tcp::socket& socket) : socket_(socket) {}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);
}

std::size_t TlsSocket::takeRecords(char* to, std::size_t n) {
  n = std::min(n, inEnd_ - inPos_);
  std::memcpy(to, in_.data() + inPos_, n);
  inPos_ += n;
  return n;
}

void TlsSocket::putRecords(const char* from, std::size_t n) {
  out_.append(from, n);
  written_ += n;
}

net::awaitable<error_code> TlsSocket::handshakeClient(ssl::context& ctx, const std::string& host) {
  return handshake(ctx, true, host);
}

long TlsSocket::verifyResult() const { return ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK; }

net::awaitable<error_code> TlsSocket::handshakeServer(ssl::context& ctx) { return handshake(ctx, false, {}); }

net::awaitable<error_code> TlsSocket::handshake(ssl::context& ctx, bool client, const std::string& host) {
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) co_return sslError();
  // One BIO for both directions: SSL_set_bio takes its one reference.
  BIO* bio = BIO_new(recordsBIO());
  if (!bio) co_return sslError();
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (client) {
    SSL_set_connect_state(ssl_);
    error_code addrErr;
    net::ip::make_address(host, addrErr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (addrErr) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
  } else {
    SSL_set_accept_state(ssl_);
  }
  in_.resize(kRecordRead);
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int why = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    error_code failed = r == 1 || why == SSL_ERROR_WANT_READ ? error_code{} : failure(why);
    // A failed handshake still sends its alert.
    if (!out_.empty()) {
      std::string flight;
      flight.swap(out_);
      auto [wec, wn] = co_await net::async_write(socket_, net::buffer(flight), kTuple);
      if (wec && !failed) co_return wec;
    }
    if (r == 1) co_return error_code{};
    if (failed) co_return failed;
    auto [rec, rn] = co_await socket_.async_read_some(net::buffer(in_), kTuple);
    if (rec) co_return socketError(rec);
    inPos_ = 0;
    inEnd_ = rn;
  }
}

net::awaitable<void> TlsSocket::shutdown() {
  if (!ssl_) co_return;
  for (bool sent = false;; sent = true) {
    ERR_clear_error();
    std::size_t before = inPos_;
    int r = SSL_shutdown(ssl_);
    if (!out_.empty() && !sendBusy_) {
      std::string alert;
      alert.swap(out_);
      auto [wec, wn] = co_await net::async_write(socket_, net::buffer(alert), kTuple);
      if (wec) co_return;
    }
    if (r == 1) co_return;  // both close_notify alerts
    if (r < 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return;
    if (inPos_ != inEnd_) {
      if (sent && inPos_ == before) co_return;  // records it will not take
    } else {
      auto [rec, rn] = co_await socket_.async_read_some(net::buffer(in_), kTuple);
      if (rec) co_return;
      inPos_ = 0;
      inEnd_ = rn;
    }
  }
}

void TlsSocket::complete(Handler h, error_code ec, std::size_t n) {
  net::post(socket_.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

void TlsSocket::readSome(net::mutable_buffer b, Handler h) {
  if (b.size() == 0) return complete(std::move(h), {}, 0);
  readRecords(b, std::move(h));
}

std::size_t TlsSocket::decrypt(net::mutable_buffer b, error_code& ec) {
  std::lock_guard lk(mu_);
  // As many records as are here and fit: a large message takes few rounds
  // through the layer above.
  std::size_t got = 0;
  ec = readFailed_;
  while (!ec && got < b.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, static_cast<char*>(b.data()) + got, b.size() - got, &n) == 1) {
      got += n;
      continue;
    }
    int why = SSL_get_error(ssl_, 0);
    if (why == SSL_ERROR_WANT_READ) break;
    ec = failure(why);
    // Reported once what was read before it has been taken.
    if (got > 0) {
      readFailed_ = ec;
      ec = {};
      break;
    }
  }
  return got;
}

void TlsSocket::readRecords(net::mutable_buffer b, Handler h) {
  error_code ec;
  std::size_t got = decrypt(b, ec);
  // Reading may have made OpenSSL answer (a key update).
  if (!out_.empty()) flush();
  if (got > 0 || ec) return complete(std::move(h), ec, got);
  // OpenSSL has taken every record received. The caller's cancellation
  // reaches the wait for more: a read raced against a timer (`read ||
  // timer`) must end when the timer wins. Only this wait is cancellable;
  // nothing has been taken from OpenSSL or the socket when it ends so.
  in_.resize(kRecordRead);
  auto slot = net::get_associated_cancellation_slot(h);
  socket_.async_read_some(
      net::buffer(in_), net::bind_cancellation_slot(slot, [this, b, h = std::move(h)](error_code rec, std::size_t n) mutable {
        if (rec) return std::move(h)(socketError(rec), 0);
        inPos_ = 0;
        inEnd_ = n;
        readRecords(b, std::move(h));
      }));
}

error_code TlsSocket::encrypt(const char* data, std::size_t n, std::size_t& taken) {
  // The records BIO never pushes back, so a partial write (one record)
  // only means: write the rest.
  for (std::size_t done = 0; done < n;) {
    ERR_clear_error();
    std::size_t wrote = 0;
    if (SSL_write_ex(ssl_, data + done, n - done, &wrote) != 1) return failure(SSL_get_error(ssl_, 0));
    done += wrote;
    taken += wrote;
  }
  return {};
}

void TlsSocket::writeSome(const std::vector<net::const_buffer>& b, Handler h) {
  if (sendFailed_) return complete(std::move(h), sendFailed_, 0);
  std::size_t plain = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& one : b) {
      if (auto ec = encrypt(static_cast<const char*>(one.data()), one.size(), plain)) {
        // What went before it is sent and reported; the fault comes next.
        if (plain == 0) return complete(std::move(h), ec, 0);
        break;
      }
    }
    // Set under the lock: a send's completion on another thread may be
    // about to send these records and must see who waits for them.
    if (plain > 0) waiting_ = Waiting{std::move(h), plain, written_};
  }
  if (plain == 0) return complete(std::move(h), {}, 0);
  flush();
}

void TlsSocket::beginDuplex() {
  std::lock_guard lk(mu_);
  duplex_ = true;
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

std::size_t TlsSocket::open(char* to, std::size_t n, error_code& ec) { return decrypt(net::buffer(to, n), ec); }

net::mutable_buffer TlsSocket::recordSpace() {
  std::lock_guard lk(mu_);
  in_.resize(kRecordRead);
  return net::buffer(in_);
}

std::size_t TlsSocket::buffered() {
  std::lock_guard lk(mu_);
  int opened = ssl_ ? SSL_pending(ssl_) : 0;
  return inEnd_ - inPos_ + static_cast<std::size_t>(opened > 0 ? opened : 0);
}

void TlsSocket::received(std::size_t n) {
  std::lock_guard lk(mu_);
  inPos_ = 0;
  inEnd_ = n;
}

void TlsSocket::receivedInto(std::vector<char>& b, std::size_t n) {
  std::lock_guard lk(mu_);
  in_.swap(b);
  inPos_ = 0;
  inEnd_ = n;
}

void TlsSocket::putBack(const char* from, std::size_t n) {
  std::lock_guard lk(mu_);
  if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  if (in_.size() < inEnd_ + n) in_.resize(inEnd_ + n);
  std::memcpy(in_.data() + inEnd_, from, n);
  inEnd_ += n;
}

error_code TlsSocket::seal(std::span<const std::string_view> pieces, std::string& records) {
  // A record holds at most this much: small pieces ahead of a large one
  // (a frame's header) share its first record instead of one of their own.
  constexpr std::size_t kRecord = 16384;
  records.clear();
  std::lock_guard lk(mu_);
  error_code ec;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < pieces.size() && !ec;) {
    if (pieces[i].size() >= kRecord || i + 1 == pieces.size()) {
      ec = encrypt(pieces[i].data(), pieces[i].size(), taken);
      ++i;
      continue;
    }
    scratch_.clear();
    std::size_t skip = 0;  // of pieces[i], taken into scratch_
    while (i < pieces.size() && scratch_.size() < kRecord) {
      std::size_t take = std::min(kRecord - scratch_.size(), pieces[i].size());
      scratch_.append(pieces[i].data(), take);
      if (take < pieces[i].size()) {
        skip = take;
        break;
      }
      ++i;
    }
    ec = encrypt(scratch_.data(), scratch_.size(), taken);
    if (!ec && skip > 0) {
      ec = encrypt(pieces[i].data() + skip, pieces[i].size() - skip, taken);
      ++i;
    }
  }
  if (records.empty()) {
    records.swap(out_);
  } else {
    records += out_;
    out_.clear();
  }
  return ec;
}

void TlsSocket::flush() {
  // The duplex may begin inside a send's completion (the last write of the
  // first phase), its writer sealing on another thread already: what is
  // written from then on is the duplex writer's.
  std::unique_lock lk(mu_);
  if (sendBusy_ || out_.empty() || duplex_) return;
  sendBusy_ = true;
  sending_.clear();
  sending_.swap(out_);
  std::uint64_t end = written_;
  // The send that carries a waiting write's last records owns its handler:
  // a loop torn down with the send pending destroys the handler with it,
  // and so the coroutine that waits in it, which may own this socket.
  std::optional<Waiting> done;
  if (waiting_ && waiting_->end <= end) {
    done = std::move(waiting_);
    waiting_.reset();
  }
  lk.unlock();
  net::async_write(socket_, net::buffer(sending_), [this, done = std::move(done)](error_code ec, std::size_t) mutable {
    {
      std::lock_guard guard(mu_);
      sendBusy_ = false;
      if (ec && !sendFailed_) sendFailed_ = ec;
      // Once a send fails, the write waiting for a later one fails with it.
      if (!done && ec && waiting_) {
        done = std::move(waiting_);
        waiting_.reset();
      }
    }
    if (done) std::move(done->handler)(ec, ec ? 0 : done->plain);
    if (!sendFailed_) flush();
  });
}

}  // namespace kelvo::ws
