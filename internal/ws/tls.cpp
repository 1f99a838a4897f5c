#include "internal/ws/tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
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

#include "internal/base/strings.h"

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

int socketIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void onKeylog(const SSL* ssl, const char* line) {
  if (auto* t = static_cast<TlsSocket*>(SSL_get_ex_data(ssl, socketIndex()))) t->noteSecret(line);
}

void onMessage(int written, int, int type, const void* data, std::size_t n, SSL*, void* arg) {
  const auto* p = static_cast<const unsigned char*>(data);
  // A KeyUpdate: type 24, a three-byte length of 1, and whether the
  // sender asks for ours.
  if (type != SSL3_RT_HANDSHAKE || n < 5 || p[0] != SSL3_MT_KEY_UPDATE) return;
  static_cast<TlsSocket*>(arg)->noteKeyUpdate(written != 0, p[4] == SSL_KEY_UPDATE_REQUESTED);
}

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expandLabel(const EVP_MD* md, const unsigned char* secret, std::size_t secretSize, std::string_view label,
                 unsigned char* out, std::size_t n) {
  unsigned char info[2 + 1 + 64 + 1];
  std::string_view prefix = "tls13 ";
  std::size_t k = 0;
  info[k++] = static_cast<unsigned char>(n >> 8);
  info[k++] = static_cast<unsigned char>(n);
  info[k++] = static_cast<unsigned char>(prefix.size() + label.size());
  std::memcpy(info + k, prefix.data(), prefix.size());
  k += prefix.size();
  std::memcpy(info + k, label.data(), label.size());
  k += label.size();
  info[k++] = 0;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret), secretSize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, k),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_end(),
  };
  bool ok = EVP_KDF_derive(ctx, out, n, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

}  // namespace

// TLS 1.3's record protection (RFC 8446, section 5.2) for the records we
// write: each record's plaintext, then its content type, sealed with the
// AEAD of the connection's cipher under a nonce of the IV and the record's
// sequence number, the record's header as additional data.
class TlsSocket::Sealer {
 public:
  static constexpr std::size_t kRecord = 16384;  // the most plaintext of one record
  static constexpr std::size_t kOverhead = 5 + 1 + 16;  // header, content type, tag
  // Past this many records under one key, the key is updated, far below
  // the limits of the AEADs.
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

  ~Sealer() {
    OPENSSL_cleanse(secret_, sizeof secret_);
    OPENSSL_cleanse(iv_, sizeof iv_);
    EVP_CIPHER_CTX_free(ctx_);
  }

  // A sealer for cipher suite id (TLS 1.3's AES-GCM and ChaCha20-Poly1305)
  // from its traffic secret; null for any other.
  static std::unique_ptr<Sealer> make(std::uint32_t suite, const EVP_MD* md, const unsigned char* secret,
                                      std::size_t secretSize) {
    const EVP_CIPHER* cipher = nullptr;
    switch (suite) {
      case 0x03001301: cipher = EVP_aes_128_gcm(); break;
      case 0x03001302: cipher = EVP_aes_256_gcm(); break;
      case 0x03001303: cipher = EVP_chacha20_poly1305(); break;
      default: return nullptr;
    }
    if (!md || secretSize > sizeof Sealer::secret_ || secretSize != static_cast<std::size_t>(EVP_MD_get_size(md))) {
      return nullptr;
    }
    auto s = std::unique_ptr<Sealer>(new Sealer(cipher, md));
    if (!s->ctx_) return nullptr;
    std::memcpy(s->secret_, secret, secretSize);
    s->secretSize_ = secretSize;
    if (!s->rekey()) return nullptr;
    return s;
  }

  // The secret of the next generation (a key update's), and its key.
  bool advance() {
    unsigned char next[sizeof secret_];
    if (!expandLabel(md_, secret_, secretSize_, "traffic upd", next, secretSize_)) return false;
    std::memcpy(secret_, next, secretSize_);
    OPENSSL_cleanse(next, sizeof next);
    return rekey();
  }

  // The records of the pieces' bytes (application data), written into
  // wire from at on; at ends after them. wire grows as needed and keeps
  // what lies past at, so a buffer used before is not written twice.
  bool seal(std::span<const std::string_view> pieces, std::string& wire, std::size_t& at) {
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    grow(wire, at + total + (total + kRecord - 1) / kRecord * kOverhead);
    std::size_t piece = 0, offset = 0;
    for (std::size_t left = total; left > 0;) {
      if (seq_ == kRecordsPerKey && !sealKeyUpdate(wire, at)) return false;
      std::size_t n = std::min(left, kRecord);
      grow(wire, at + n + kOverhead);
      auto* out = reinterpret_cast<unsigned char*>(wire.data()) + at;
      if (!begin(out, n)) return false;
      unsigned char* body = out + 5;
      for (std::size_t need = n; need > 0;) {
        std::size_t take = std::min(need, pieces[piece].size() - offset);
        int len = 0;
        if (take > 0 &&
            EVP_EncryptUpdate(ctx_, body, &len, reinterpret_cast<const unsigned char*>(pieces[piece].data()) + offset,
                              static_cast<int>(take)) != 1) {
          return false;
        }
        body += take;
        need -= take;
        offset += take;
        if (offset == pieces[piece].size()) {
          ++piece;
          offset = 0;
        }
      }
      if (!finish(body, 23)) return false;
      at += n + kOverhead;
      left -= n;
    }
    return true;
  }

  // A KeyUpdate that asks nothing of the peer, written at at; what follows
  // is sealed with the next generation's key.
  bool sealKeyUpdate(std::string& wire, std::size_t& at) {
    static const unsigned char message[] = {SSL3_MT_KEY_UPDATE, 0, 0, 1, SSL_KEY_UPDATE_NOT_REQUESTED};
    grow(wire, at + sizeof message + kOverhead);
    auto* out = reinterpret_cast<unsigned char*>(wire.data()) + at;
    int len = 0;
    if (!begin(out, sizeof message) ||
        EVP_EncryptUpdate(ctx_, out + 5, &len, message, static_cast<int>(sizeof message)) != 1 ||
        !finish(out + 5 + sizeof message, SSL3_RT_HANDSHAKE)) {
      return false;
    }
    at += sizeof message + kOverhead;
    return advance();
  }

 private:
  Sealer(const EVP_CIPHER* cipher, const EVP_MD* md) : cipher_(cipher), md_(md), ctx_(EVP_CIPHER_CTX_new()) {}

  static void grow(std::string& wire, std::size_t n) {
    if (wire.size() < n) wire.resize(n);
  }

  bool rekey() {
    unsigned char key[32];
    auto keySize = static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher_));
    bool ok = keySize <= sizeof key && expandLabel(md_, secret_, secretSize_, "key", key, keySize) &&
              expandLabel(md_, secret_, secretSize_, "iv", iv_, sizeof iv_) &&
              EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    seq_ = 0;
    return ok;
  }

  // A record's header for n bytes of plaintext at out, its nonce, and the
  // header as additional data.
  bool begin(unsigned char* out, std::size_t n) {
    std::size_t length = n + 1 + 16;
    out[0] = 23;  // application_data, whatever the content inside
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(length >> 8);
    out[4] = static_cast<unsigned char>(length);
    unsigned char nonce[12];
    std::memcpy(nonce, iv_, sizeof nonce);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<unsigned char>(seq_ >> (56 - 8 * i));
    int len = 0;
    return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &len, out, 5) == 1;
  }

  // The content type after the plaintext, then the tag.
  bool finish(unsigned char* at, unsigned char type) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx_, at, &len, &type, 1) != 1 || EVP_EncryptFinal_ex(ctx_, at + 1, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, at + 1) != 1) {
      return false;
    }
    ++seq_;
    return true;
  }

  const EVP_CIPHER* cipher_;
  const EVP_MD* md_;
  EVP_CIPHER_CTX* ctx_;
  unsigned char secret_[64];
  std::size_t secretSize_ = 0;
  unsigned char iv_[12];
  std::uint64_t seq_ = 0;
};

void TlsSocket::prepare(ssl::context& ctx) { SSL_CTX_set_keylog_callback(ctx.native_handle(), onKeylog); }

void TlsSocket::noteSecret(const char* line) {
  std::string_view text(line);
  std::string_view label = client_ ? "CLIENT_TRAFFIC_SECRET_0 " : "SERVER_TRAFFIC_SECRET_0 ";
  if (!text.starts_with(label)) return;
  text.remove_prefix(label.size());
  auto blank = text.find(' ');  // after the handshake's client random
  if (blank == std::string_view::npos) return;
  std::string_view hex = text.substr(blank + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof secret_) return;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      secretSize_ = 0;
      return;
    }
    secret_[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  secretSize_ = hex.size() / 2;
}

void TlsSocket::noteKeyUpdate(bool written, bool requested) {
  if (written) {
    ++keyUpdatesWritten_;
  } else if (requested) {
    keyUpdateOwed_ = true;
  }
}

TlsSocket::TlsSocket(net::ip::tcp::socket& socket) : socket_(socket) {}

TlsSocket::~TlsSocket() {
  OPENSSL_cleanse(secret_, sizeof secret_);
  if (ssl_) SSL_free(ssl_);
}

std::size_t TlsSocket::takeRecords(char* to, std::size_t n) {
  n = std::min(n, inEnd_ - inPos_);
  std::memcpy(to, in_.data() + inPos_, n);
  inPos_ += n;
  return n;
}

void TlsSocket::putRecords(const char* from, std::size_t n) {
  // Once the sealing is ours, OpenSSL's keys are behind ours: what it
  // would write with them must never leave.
  if (sealer_) return;
  out_.append(from, n);
  written_ += n;
}

net::awaitable<error_code> TlsSocket::handshakeClient(ssl::context& ctx, const std::string& host) {
  return handshake(ctx, true, host);
}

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
  client_ = client;
  SSL_set_ex_data(ssl_, socketIndex(), this);
  SSL_set_msg_callback(ssl_, onMessage);
  SSL_set_msg_callback_arg(ssl_, this);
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
  // With our own sealing, OpenSSL's close_notify would reuse a nonce of
  // its stale keys: the connection just ends.
  if (!ssl_ || sealer_) co_return;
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
  if (sealer_) return complete(std::move(h), ssl::error::stream_truncated, 0);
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
  }
  if (plain == 0) return complete(std::move(h), {}, 0);
  waiting_ = Waiting{std::move(h), plain, written_};
  flush();
}

void TlsSocket::beginDuplex() {
  std::lock_guard lk(mu_);
  duplex_ = true;
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  sealer_ = startSealing();
  OPENSSL_cleanse(secret_, sizeof secret_);
  secretSize_ = 0;
}

std::unique_ptr<TlsSocket::Sealer> TlsSocket::startSealing() {
  // Our sealing starts from the first traffic secret: OpenSSL must not
  // have moved past it, and nothing of its own may be on its way out.
  if (SSL_version(ssl_) != TLS1_3_VERSION || secretSize_ == 0 || keyUpdatesWritten_ != 0 || sendBusy_ || waiting_) {
    return nullptr;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (!cipher) return nullptr;
  auto sealer = Sealer::make(SSL_CIPHER_get_id(cipher), SSL_CIPHER_get_handshake_digest(cipher), secret_, secretSize_);
  if (!sealer) return nullptr;
  // OpenSSL sends the key update and moves on to the next secret, whose
  // records start at sequence 0: those are ours from here. Anything but
  // that one record written leaves the sealing to OpenSSL.
  std::size_t before = out_.size();
  ERR_clear_error();
  if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  std::size_t wrote = out_.size() - before;
  const auto* h = reinterpret_cast<const unsigned char*>(out_.data()) + before;
  bool oneRecord = wrote > 5 && h[0] == 23 && 5 + (static_cast<std::size_t>(h[3]) << 8 | h[4]) == wrote;
  if (keyUpdatesWritten_ != 1 || !oneRecord || !sealer->advance()) return nullptr;
  // Our key update answers any the peer asked for.
  keyUpdateOwed_ = false;
  return sealer;
}

std::size_t TlsSocket::open(char* to, std::size_t n, error_code& ec) { return decrypt(net::buffer(to, n), ec); }

net::mutable_buffer TlsSocket::recordSpace() {
  std::lock_guard lk(mu_);
  in_.resize(kRecordRead);
  return net::buffer(in_);
}

void TlsSocket::received(std::size_t n) {
  std::lock_guard lk(mu_);
  inPos_ = 0;
  inEnd_ = n;
}

error_code TlsSocket::seal(std::span<const std::string_view> pieces, std::string& records) {
  // A record holds at most this much: small pieces ahead of a large one
  // (a frame's header) share its first record instead of one of their own.
  constexpr std::size_t kRecord = 16384;
  if (sealer_) {
    std::size_t at = 0;
    {
      // The key update that began the sealing goes first.
      std::lock_guard lk(mu_);
      if (!out_.empty()) {
        records.assign(out_);
        at = out_.size();
        out_.clear();
      }
    }
    // The peer asked for a key update: ours goes before our next data.
    bool ok = (!keyUpdateOwed_.exchange(false) || sealer_->sealKeyUpdate(records, at)) &&
              sealer_->seal(pieces, records, at);
    records.resize(at);
    return ok ? error_code{} : error_code(ssl::error::stream_truncated);
  }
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
  // first phase): what is written from then on is the duplex writer's.
  if (sendBusy_ || out_.empty() || duplex_) return;
  sendBusy_ = true;
  sending_.clear();
  sending_.swap(out_);
  std::uint64_t end = written_;
  net::async_write(socket_, net::buffer(sending_), [this, end](error_code ec, std::size_t) {
    sendBusy_ = false;
    if (ec && !sendFailed_) sendFailed_ = ec;
    if (waiting_ && (ec || waiting_->end <= end)) {
      Waiting w = std::move(*waiting_);
      waiting_.reset();
      std::move(w.handler)(ec, ec ? 0 : w.plain);
    }
    if (!sendFailed_) flush();
  });
}

}  // namespace kelvo::ws
