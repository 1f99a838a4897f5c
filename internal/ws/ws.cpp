// The connection's operations: every one runs on the connection's own
// event-loop thread, and a blocking caller waits for its completion.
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
// The most buffers of sent messages kept for the next ones, each no larger
// than kWriteBehind.
constexpr std::size_t kSpare = 4;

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
  std::unique_lock lk(mu_);
  readable_.wait(lk, [&] { return abortCause_ || !inbox_.empty() || readEnd_; });
  if (abortCause_) return fail(*abortCause_);
  if (inbox_.empty()) return fail(*readEnd_);
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  inBytes_ -= m.data.size();
  if (readPaused_ && inBytes_ < kReadAhead) {
    readPaused_ = false;
    lk.unlock();
    net::post(io_, [this] { readNext(); });
  }
  return m;
}

void ConnImpl::readNext() {
  if (!ws_) return;
  // One buffer for every read: it grows without zeroing what it gets, and
  // the message leaves it as one copy of its exact size.
  readBuf_.clear();
  ws_->async_read(readBuf_, [this](error_code ec, std::size_t) {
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
      auto data = readBuf_.cdata();
      inBytes_ += data.size();
      inbox_.push_back(Message{ws_->got_binary(), std::string(static_cast<const char*>(data.data()), data.size())});
      more = inBytes_ < kReadAhead;
      readPaused_ = !more;
    }
    readable_.notify_one();
    if (more) readNext();
  });
}

Status ConnImpl::writeBinary(std::string_view data) {
  std::lock_guard one(writeMu_);
  std::unique_lock lk(mu_);
  writable_.wait(lk, [&] { return abortCause_ || writeFailed_ || closing_ || outBytes_ < kWriteBehind; });
  if (abortCause_) return fail(*abortCause_);
  if (writeFailed_) return fail(*writeFailed_);
  if (closing_) return fail(errorf("websocket: close sent"));
  // In the room of a message sent before: no allocation once the stream
  // runs.
  if (spare_.empty()) {
    outbox_.emplace_back(data);
  } else {
    outbox_.push_back(std::move(spare_.back()));
    spare_.pop_back();
    outbox_.back().assign(data);
  }
  outBytes_ += data.size();
  if (writing_) return Status{};
  writing_ = true;
  lk.unlock();
  net::post(io_, [this] { writeNext(); });
  return Status{};
}

void ConnImpl::writeNext() {
  const std::string* next = nullptr;
  {
    std::lock_guard lk(mu_);
    if (outbox_.empty() || !ws_) {
      writing_ = false;
      writable_.notify_all();
      return;
    }
    next = &outbox_.front();  // stays put while others are queued behind it
  }
  ws_->binary(true);
  ws_->async_write(net::buffer(*next), [this](error_code ec, std::size_t) {
    std::optional<Error> failed;
    if (ec) failed = writeError(ec);
    {
      std::lock_guard lk(mu_);
      outBytes_ -= outbox_.front().size();
      if (spare_.size() < kSpare && outbox_.front().capacity() <= kWriteBehind) {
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
  });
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
