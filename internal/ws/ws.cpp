// The connection's operations once dialed: those of its frames.
#include <fmt/format.h>

#include "internal/ws/ws_impl.h"

namespace kelvo::ws {

namespace {

// Empty for a code not listed, which makes CloseError::text leave out the parentheses: 4000 with
// reason "bye" reads "websocket: close 4000: bye".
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

// The work guard keeps run() from returning while nothing is queued. The thread starts in the
// body, once every member is constructed.
ConnImpl::ConnImpl() : work_(net::make_work_guard(io_)) {
  thread_ = std::jthread([this] { io_.run(); });
}

ConnImpl::~ConnImpl() {
  if (unbind_) unbind_();
  if (timer_) timer_->stop();
  abort();
  work_.reset();
  io_.stop();
  // Joined here because the members declared after thread_, link_ and pending_ among them, are
  // destroyed before its own destructor could join.
  thread_.join();
}

Result<Message> ConnImpl::read() {
  if (!frames_) return fail(aborted());
  return frames_->read();
}

Status ConnImpl::read(Message& m) {
  if (!frames_) return fail(aborted());
  return frames_->read(m);
}

Status ConnImpl::writeBinary(std::string_view data) {
  if (!frames_) return fail(aborted());
  return frames_->writeBinary(data);
}

Status ConnImpl::close(int code, std::string_view reason) {
  if (!frames_) return fail(aborted());
  return frames_->close(code, reason);
}

void ConnImpl::abort() { abortWith(errorf("websocket: connection aborted")); }

void ConnImpl::abortWith(Error cause) {
  {
    // dial creates frames_ under this lock after checking abortCause_, so an abort either finds
    // the frames here or makes the dial fail.
    std::lock_guard lk(mu_);
    // The first cause stays: a context ending after the handshake limit struck does not replace
    // the limit's error.
    if (abortCause_) return;
    abortCause_ = cause;
    // Once dialed, the frames end every call under way themselves.
    if (frames_) return frames_->abort(std::move(cause));
  }
  // link_ and pending_ belong to the loop's thread while dialing, so the close is posted there; an
  // operation waiting on the socket then completes with an error.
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

}  // namespace detail

std::string CloseError::text() const {
  std::string s = fmt::format("websocket: close {}", code_);
  std::string name = closeName(code_);
  if (!name.empty()) s += " (" + name + ")";
  if (!reason_.empty()) s += ": " + reason_;
  return s;
}

}  // namespace kelvo::ws
