// The bytes under a WebSocket's frames straight on its socket: blocking
// reads and sends made of non-blocking system calls and waits, so that an
// abort (socket.h's wake-up) wakes every wait at once; with TLS, the records are
// opened on the reader's thread and sealed on the writers'. Opening costs
// about twice what receiving costs, so once the records come in bulk (a
// receive fills most of its buffer) a thread of the channel's own receives
// them ahead, a few buffers at most, while the reader opens what came
// before; a short receive (the stream paused) gives the socket back to the
// reader, whose next small message then costs no hand-off.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "internal/ws/frames.h"
#include "internal/ws/socket.h"
#include "internal/ws/tls.h"

namespace kelvo::ws::detail {

namespace {

// A receive of records at least this large starts the receiving ahead; a
// shorter one by the receiving thread ends it.
constexpr std::size_t kAheadAfter = 128u << 10;
// The buffers the receiving thread fills ahead of the reader, each as large
// as a receive takes.
constexpr std::size_t kAheadBuffers = 4;
constexpr std::size_t kAheadBuffer = 256u << 10;

class SocketChannel final : public Channel {
 public:
  SocketChannel(int fd, TlsSocket* tls, bool owned) : io_(fd, owned), tls_(tls) {
    if (tls_) tls_->beginDuplex();
  }
  ~SocketChannel() override {
    if (receiver_.joinable()) {
      abort(false);
      receiver_.join();
      // What was received ahead and not opened is the TLS socket's again
      // (the peer's close_notify, for the TLS close that may follow).
      for (const auto& b : filled_) tls_->putBack(b.bytes.data(), b.size);
    }
  }

  std::optional<IOError> readSome(char* to, std::size_t n, std::size_t& got) override {
    got = 0;
    if (!tls_) return receive(to, n, got);
    for (;;) {
      if (aborted_) return IOError{IOError::kAborted, {}};
      boost::system::error_code ec;
      got = tls_->open(to, n, ec);
      if (got > 0) return std::nullopt;
      // The peer's close_notify ends the stream as a truncation does: the
      // frames above tell a clean end by the close frame before it.
      if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
        return IOError{IOError::kEnd, {}};
      }
      if (ec) return IOError{IOError::kFailed, ec.message()};
      {
        std::unique_lock lk(aheadMu_);
        aheadCv_.wait(lk, [&] { return aborted_ || !filled_.empty() || aheadEnd_ || !receiving_; });
        if (aborted_) return IOError{IOError::kAborted, {}};
        if (!filled_.empty()) {
          Received b = std::move(filled_.front());
          filled_.pop_front();
          aheadBytes_ -= b.size;
          lk.unlock();
          tls_->receivedInto(b.bytes, b.size);
          lk.lock();
          free_.push_back(std::move(b.bytes));
          lk.unlock();
          aheadCv_.notify_all();
          continue;
        }
        if (aheadEnd_) return aheadEnd_;
      }
      // Nobody receives ahead: the reader receives itself.
      auto space = tls_->recordSpace();
      std::size_t r = 0;
      if (auto e = receive(static_cast<char*>(space.data()), space.size(), r)) return e;
      tls_->received(r);
      if (r >= kAheadAfter) receiveAhead();
    }
  }

  std::size_t pending(std::size_t enough) override {
    std::size_t n = tls_ ? tls_->buffered() : 0;
    {
      std::lock_guard lk(aheadMu_);
      n += aheadBytes_;
    }
    if (n >= enough) return n;
    return n + io_.queued();
  }

  bool sealing() const override { return tls_ != nullptr; }

  std::optional<IOError> seal(std::span<const std::string_view> pieces, std::string& wire) override {
    if (auto ec = tls_->seal(pieces, wire)) return IOError{IOError::kFailed, ec.message()};
    return std::nullopt;
  }

  std::optional<IOError> send(std::span<const std::string_view> pieces) override {
    std::size_t first = 0, skip = 0;
    while (first < pieces.size()) {
      if (aborted_) return IOError{IOError::kAborted, {}};
      SocketIO::Outcome r = io_.send(pieces.subspan(first), skip);
      if (r.kind != SocketIO::Outcome::kMoved) {
        if (r.kind != SocketIO::Outcome::kWouldBlock) {
          // A connection that takes no more bytes is over: the reader gets
          // what came before its end (a close frame among it) and then the
          // end itself, even from a peer that says nothing more.
          io_.shutdownReceive();
          return IOError{IOError::kFailed, std::move(r.why)};
        }
        if (auto e = wait(true)) return e;
        continue;
      }
      std::size_t left = r.n;
      while (first < pieces.size() && left >= pieces[first].size() - skip) {
        left -= pieces[first].size() - skip;
        skip = 0;
        ++first;
      }
      skip += left;
    }
    return std::nullopt;
  }

  void shutdownSend() override { io_.shutdownSend(); }

  void abort(bool drop) override {
    // Without a wake-up only the socket's end wakes the waits.
    if (drop || !io_.canWake()) io_.shutdownBoth();
    if (aborted_.exchange(true)) return;
    io_.wake();
    {
      // Taken, so that a wait that has just found aborted_ false is asleep
      // when woken.
      std::lock_guard lk(aheadMu_);
    }
    aheadCv_.notify_all();
  }

 private:
  // Waits until the socket can be read (or written); kAborted once
  // aborted.
  std::optional<IOError> wait(bool writable) {
    if (aborted_) return IOError{IOError::kAborted, {}};
    std::string why;
    switch (io_.wait(writable, why)) {
      case SocketIO::Wait::kReady:
        return std::nullopt;
      case SocketIO::Wait::kWoken:
        return IOError{IOError::kAborted, {}};
      case SocketIO::Wait::kFailed:
        break;
    }
    return IOError{IOError::kFailed, std::move(why)};
  }

  std::optional<IOError> receive(char* to, std::size_t n, std::size_t& got) {
    for (;;) {
      if (aborted_) return IOError{IOError::kAborted, {}};
      SocketIO::Outcome r = io_.receive(to, n);
      switch (r.kind) {
        case SocketIO::Outcome::kMoved:
          got = r.n;
          return std::nullopt;
        case SocketIO::Outcome::kEnd:
          return IOError{IOError::kEnd, {}};
        case SocketIO::Outcome::kFailed:
          return IOError{IOError::kFailed, std::move(r.why)};
        case SocketIO::Outcome::kWouldBlock:
          break;
      }
      if (auto e = wait(false)) return e;
    }
  }

  // The records come in bulk: the receiving thread (started the first
  // time) receives from now on, until a short receive.
  void receiveAhead() {
    std::lock_guard lk(aheadMu_);
    receiving_ = true;
    if (!receiver_.joinable()) {
      for (std::size_t i = 0; i < kAheadBuffers; ++i) free_.emplace_back(kAheadBuffer);
      receiver_ = std::thread([this] { receiveLoop(); });
    }
    aheadCv_.notify_all();
  }

  void receiveLoop() {
    std::unique_lock lk(aheadMu_);
    for (;;) {
      aheadCv_.wait(lk, [&] { return aborted_ || (receiving_ && !free_.empty()); });
      if (aborted_) return;
      std::vector<char> b = std::move(free_.back());
      free_.pop_back();
      b.resize(kAheadBuffer);
      lk.unlock();
      std::size_t r = 0;
      auto e = receive(b.data(), b.size(), r);
      lk.lock();
      if (e) {
        // The reader meets the end after what came before it.
        if (e->kind != IOError::kAborted) aheadEnd_ = e;
        receiving_ = false;
        aheadCv_.notify_all();
        return;
      }
      filled_.push_back({std::move(b), r});
      aheadBytes_ += r;
      if (r < kAheadAfter) receiving_ = false;
      aheadCv_.notify_all();
    }
  }

  SocketIO io_;
  TlsSocket* tls_;
  std::atomic<bool> aborted_{false};

  // Receiving ahead, under aheadMu_: who receives, what was received and
  // not yet given to TLS, the buffers to receive into, and how the
  // receiving thread's receives ended.
  struct Received {
    std::vector<char> bytes;
    std::size_t size;
  };
  mutable std::mutex aheadMu_;
  std::condition_variable aheadCv_;
  bool receiving_ = false;
  std::deque<Received> filled_;
  std::size_t aheadBytes_ = 0;
  std::vector<std::vector<char>> free_;
  std::optional<IOError> aheadEnd_;
  std::thread receiver_;
};

}  // namespace

std::unique_ptr<Channel> socketChannel(int fd, TlsSocket* tls, bool owned) {
  return std::make_unique<SocketChannel>(fd, tls, owned);
}

}  // namespace kelvo::ws::detail
