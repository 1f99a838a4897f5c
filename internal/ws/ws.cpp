// The connection's operations: every one runs on the connection's own
// event-loop thread, and a blocking caller waits for its completion.
#include <cstring>

#include <openssl/rand.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "internal/ws/ws_impl.h"

namespace kelvo::ws {

namespace {

std::string closeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake";
    default: return "";
  }
}

}  // namespace

namespace detail {

namespace {

// The most bytes of messages read ahead of the caller; a larger message is
// still read whole, alone.
constexpr std::size_t kReadAhead = 4u << 20;
// The most bytes of messages written and not yet sent before a write waits.
constexpr std::size_t kWriteBehind = 1u << 20;
// The most buffers of sent frames, and of messages read, kept for the next
// ones, each no larger than kSpareBytes.
constexpr std::size_t kSpare = 4;
constexpr std::size_t kSpareBytes = 1u << 20;

// A client frame's header: one final binary frame, masked with key.
void writeFrameHeader(unsigned char* to, std::size_t size, const unsigned char key[4]) {
  *to++ = 0x82;
  if (size < 126) {
    *to++ = static_cast<unsigned char>(0x80 | size);
  } else if (size <= 0xffff) {
    *to++ = 0x80 | 126;
    for (int shift = 8; shift >= 0; shift -= 8) *to++ = static_cast<unsigned char>(size >> shift);
  } else {
    *to++ = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *to++ = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
  }
  std::memcpy(to, key, 4);
}

// Copies n bytes masked with key, eight at a time.
void maskCopy(char* to, const char* from, std::size_t n, const unsigned char key[4]) {
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  const std::uint64_t k8 = static_cast<std::uint64_t>(k4) << 32 | k4;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, from + i, 8);
    v ^= k8;
    std::memcpy(to + i, &v, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ key[i % 4]);
}

}  // namespace

ConnImpl::ConnImpl() : work_(net::make_work_guard(io_)) {
  thread_ = std::jthread([this] { io_.run(); });
}

ConnImpl::~ConnImpl() {
  if (unbind_) unbind_();
  if (timer_) timer_->stop();
  abort();
  work_.reset();
  io_.stop();
  thread_.join();
}

Result<Message> ConnImpl::read() {
  std::lock_guard one(readMu_);
  Incoming in;
  {
    std::unique_lock lk(mu_);
    readable_.wait(lk, [&] { return abortCause_ || !inbox_.empty() || readEnd_; });
    if (abortCause_) return fail(*abortCause_);
    if (inbox_.empty()) return fail(*readEnd_);
    in = std::move(inbox_.front());
    inbox_.pop_front();
  }
  // The message leaves its read buffer as one copy of its exact size, made
  // on the caller's thread, while the connection's thread reads the next.
  auto data = in.buffer->cdata();
  Message m{in.binary, std::string(static_cast<const char*>(data.data()), data.size())};
  std::unique_lock lk(mu_);
  inBytes_ -= data.size();
  if (spareReads_.size() < kSpare && in.buffer->capacity() <= kSpareBytes) {
    in.buffer->clear();
    spareReads_.push_back(std::move(in.buffer));
  }
  if (readPaused_ && inBytes_ < kReadAhead) {
    readPaused_ = false;
    lk.unlock();
    net::post(io_, [this] { readNext(); });
  }
  return m;
}

void ConnImpl::readNext() {
  if (!ws_) return;
  // A buffer of a message read before: it has grown already, and it is
  // never zeroed.
  {
    std::lock_guard lk(mu_);
    if (!spareReads_.empty()) {
      reading_ = std::move(spareReads_.back());
      spareReads_.pop_back();
    }
  }
  if (!reading_) reading_ = std::make_unique<beast::flat_buffer>();
  ws_->async_read(*reading_, [this](error_code ec, std::size_t) {
    if (ec) {
      Error end = readError(ec);
      {
        std::lock_guard lk(mu_);
        readEnd_ = std::move(end);
      }
      readable_.notify_one();
      return;
    }
    bool more;
    {
      std::lock_guard lk(mu_);
      inBytes_ += reading_->size();
      inbox_.push_back(Incoming{ws_->got_binary(), std::move(reading_)});
      more = inBytes_ < kReadAhead;
      readPaused_ = !more;
    }
    readable_.notify_one();
    if (more) readNext();
  });
}

Status ConnImpl::writeBinary(std::string_view data) {
  std::lock_guard one(writeMu_);
  Frame f;
  {
    std::unique_lock lk(mu_);
    writable_.wait(lk, [&] { return abortCause_ || writeFailed_ || closing_ || outBytes_ < kWriteBehind; });
    if (abortCause_) return fail(*abortCause_);
    if (writeFailed_) return fail(*writeFailed_);
    if (closing_) return fail(errorf("websocket: close sent"));
    // In the room of a frame sent before: no allocation once the stream
    // runs.
    if (!spare_.empty()) {
      f = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // Framed and masked here, so that the connection's thread only sends.
  std::size_t header = 2 + (data.size() < 126 ? 0 : data.size() <= 0xffff ? 2 : 8) + 4;
  if (f.capacity < header + data.size()) {
    f.capacity = header + data.size();
    f.bytes.reset(new char[f.capacity]);
  }
  // Masking keys come from the random source a few dozen at a time.
  if (keyPos_ == sizeof keys_) {
    if (RAND_bytes(keys_, sizeof keys_) != 1) return fail(errorf("websocket: no random masking key"));
    keyPos_ = 0;
  }
  const unsigned char* key = keys_ + keyPos_;
  keyPos_ += 4;
  f.size = header + data.size();
  writeFrameHeader(reinterpret_cast<unsigned char*>(f.bytes.get()), data.size(), key);
  maskCopy(f.bytes.get() + header, data.data(), data.size(), key);
  std::unique_lock lk(mu_);
  outBytes_ += f.size;
  outbox_.push_back(std::move(f));
  if (writing_) return Status{};
  writing_ = true;
  lk.unlock();
  net::post(io_, [this] { writeNext(); });
  return Status{};
}

void ConnImpl::writeNext() {
  const Frame* next = nullptr;
  {
    std::lock_guard lk(mu_);
    if (outbox_.empty() || !ws_) {
      writing_ = false;
      writable_.notify_all();
      return;
    }
    next = &outbox_.front();  // stays put while others are queued behind it
  }
  auto sent = [this](error_code ec, std::size_t) {
    std::optional<Error> failed;
    if (ec) failed = writeError(ec);
    {
      std::lock_guard lk(mu_);
      outBytes_ -= outbox_.front().size;
      if (spare_.size() < kSpare && outbox_.front().capacity <= kSpareBytes) {
        spare_.push_back(std::move(outbox_.front()));
      }
      outbox_.pop_front();
      if (failed) {
        writeFailed_ = std::move(failed);
        outbox_.clear();
        outBytes_ = 0;
        writing_ = false;
      }
    }
    writable_.notify_all();
    if (!ec) writeNext();
  };
  // Once a close went out (ours, or the answer to the peer's), no frame may
  // follow it.
  if (!ws_->is_open()) return sent(websocket::error::closed, 0);
  link_->writeSome({net::buffer(next->bytes.get(), next->size)}, std::move(sent));
}

Status ConnImpl::close(int code, std::string_view reason) {
  std::lock_guard one(writeMu_);
  {
    // What was written goes out before the close frame.
    std::unique_lock lk(mu_);
    writable_.wait(lk, [&] { return abortCause_ || !writing_; });
    if (abortCause_) return fail(*abortCause_);
    closing_ = true;
  }
  Completion<Status> done;
  std::string why(reason);
  net::post(io_, [this, code, why, &done] {
    if (!ws_) return done.set(fail(aborted()));
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason = why;
    ws_->async_close(cr, [this, &done](error_code ec) {
      if (!ec || ec == net::error::operation_aborted || ec == websocket::error::closed) return done.set(Status{});
      done.set(fail(writeError(ec)));
    });
  });
  return done.wait();
}

void ConnImpl::abort() { abortWith(errorf("websocket: connection aborted")); }

void ConnImpl::abortWith(Error cause) {
  {
    std::lock_guard lk(mu_);
    if (abortCause_) return;
    abortCause_ = std::move(cause);
  }
  readable_.notify_all();
  writable_.notify_all();
  net::post(io_, [this] {
    if (link_) link_->close();
    else if (pending_) {
      error_code ignored;
      pending_->close(ignored);
    }
  });
}

std::optional<Error> ConnImpl::abortCause() const {
  std::lock_guard lk(mu_);
  return abortCause_;
}

Error ConnImpl::aborted() const { return abortCause().value_or(errorf("websocket: connection aborted")); }

Error ConnImpl::readError(const error_code& ec) {
  if (auto cause = abortCause()) return *cause;
  // A read that was pending while our close went out ends aborted once the
  // close has read the peer's answer: that answer is the read's end too.
  bool closedUnderRead = ec == net::error::operation_aborted && ws_ && !ws_->is_open();
  if (ec == websocket::error::closed || closedUnderRead) {
    const auto& r = ws_->reason();
    int code = r.code == websocket::close_code::none ? kCloseNoStatus : static_cast<int>(r.code);
    return Error(std::make_shared<CloseError>(code, std::string(r.reason.c_str())));
  }
  if (ec == net::error::eof || ec == net::error::connection_reset || ec == ssl::error::stream_truncated) {
    return Error(std::make_shared<CloseError>(kCloseAbnormal, "unexpected EOF"));
  }
  return errorf("websocket: read: {}", ec.message());
}

Error ConnImpl::writeError(const error_code& ec) {
  if (auto cause = abortCause()) return *cause;
  if (ec == websocket::error::closed) return errorf("websocket: close sent");
  return errorf("websocket: write: {}", ec.message());
}

}  // namespace detail

std::string CloseError::text() const {
  std::string s = fmt::format("websocket: close {}", code_);
  std::string name = closeName(code_);
  if (!name.empty()) s += " (" + name + ")";
  if (!reason_.empty()) s += ": " + reason_;
  return s;
}

}  // namespace kelvo::ws
