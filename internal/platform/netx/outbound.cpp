/*
 * Builds the chain of round trippers that stands behind Outbound. A request first meets
 * IdempotentOnly, which picks the branch with retries or the one without; below that it passes the
 * limiter, the breaker and the header time-out, so a repeated attempt takes a permit of its own
 * and counts at the breaker on its own. Both branches lead into the same limiter and breaker
 * objects, whose counters sit behind a mutex, so requests through one client, or through copies of
 * it, influence each other. Each layer reports its refusals as one of the shared errors at the
 * end.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/platform/netx/netx.h"
#include "internal/transport/bodies.h"

namespace kelvo::netx {

using transport::Request;
using transport::Response;
using transport::RoundTripper;
using transport::RoundTripperPtr;

namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr Duration kDefaultBreakerDelay = std::chrono::seconds(30);
// Without a Retry-After the waits before jitter run 200, 400, 800, 1600 and 3200 ms, then stay at
// 5 s, since the next doubling to 6.4 s is cut to kMaxDelay.
constexpr Duration kFirstDelay = std::chrono::milliseconds(200);
constexpr Duration kMaxDelay = std::chrono::seconds(5);
constexpr double kJitter = 0.2;

// Meant for a context that has ended; one that carries no cause is reported as plainly cancelled.
Error causeOf(const Context& ctx) { return ctx.cause() ? *ctx.cause() : canceledError(); }

// The headers of one attempt must arrive within the time-out.
class AttemptTimeout final : public RoundTripper {
 public:
  AttemptTimeout(RoundTripperPtr next, Duration timeout, std::shared_ptr<Clock> clock)
      : next_(std::move(next)), timeout_(timeout), clock_(std::move(clock)) {}

  Result<Response> roundTrip(Request& req) override {
    // The timer ends a child context, not the caller's. Retrying looks at the caller's context to
    // tell a late attempt, which it repeats, from a cancelled request, which it does not.
    auto [ctx, cancel] = withCancelCause(req.ctx);
    auto timer = clock_->afterFunc(timeout_, [cancel] { cancel(errTimeoutExceeded()); });
    Request attempt = req;
    attempt.ctx = ctx;
    auto r = next_->roundTrip(attempt);
    // Once the timer has fired it can no longer be stopped, so an answer that arrives in the same
    // moment counts as late: its context is already cancelled and its body could not be read.
    bool inTime = timer->stop();
    if (!r || !inTime) {
      cancel(canceledError());
      // If the caller's context ended as well, that outcome goes before the time-out: the
      // attempt's own error if there is one, otherwise the cause of the caller's context.
      if (!inTime && !req.ctx.done()) return fail(errTimeoutExceeded());
      if (!r) return r;
      return fail(causeOf(req.ctx));
    }
    // The attempt's context lives as long as its body is read.
    r->body = transport::releasingBody(r->body, [cancel] { cancel(canceledError()); });
    return r;
  }

 private:
  RoundTripperPtr next_;
  Duration timeout_;
  std::shared_ptr<Clock> clock_;
};

// Counts consecutive failures (no answer, or 500 and above); open, it
// refuses attempts for the delay, then lets one trial through at a time:
// its success closes the breaker, its failure opens it again.
class Breaker final : public RoundTripper {
 public:
  Breaker(RoundTripperPtr next, unsigned threshold, Duration delay, std::shared_ptr<Clock> clock)
      : next_(std::move(next)), threshold_(threshold), delay_(delay), clock_(std::move(clock)) {}

  Result<Response> roundTrip(Request& req) override {
    // Each admitted attempt must reach record(), which frees the trial slot; a trial that skipped
    // it would leave the half-open breaker refusing everything.
    if (!admit()) return fail(errBreakerOpen());
    auto r = next_->roundTrip(req);
    // A 429 counts as a success here, although Retrying repeats it: the breaker watches for
    // missing answers and 500 and above.
    record(!r || r->status >= 500);
    return r;
  }

 private:
  enum class State { Closed, Open, HalfOpen };

  bool admit() {
    std::lock_guard lk(mu_);
    if (state_ == State::Open) {
      // With a delay of 30 s, an attempt 29 s after the opening is refused and one at 30 s becomes
      // the trial.
      if (clock_->now() - openedAt_ < delay_) return false;
      state_ = State::HalfOpen;
      trial_ = false;
    }
    // Also reached straight from the Open case above, so the attempt that ends the delay takes the
    // trial slot itself.
    if (state_ == State::HalfOpen) {
      if (trial_) return false;
      trial_ = true;
    }
    return true;
  }

  void record(bool failed) {
    std::lock_guard lk(mu_);
    if (state_ == State::HalfOpen) {
      trial_ = false;
      if (failed) {
        open();
      } else {
        state_ = State::Closed;
        failures_ = 0;
      }
      return;
    }
    if (!failed) {
      failures_ = 0;
      return;
    }
    if (++failures_ >= threshold_ && state_ == State::Closed) open();
  }

  // Needs mu_ held by the caller; taking it here again would deadlock, as std::mutex is not
  // recursive.
  void open() {
    state_ = State::Open;
    openedAt_ = clock_->now();
    failures_ = 0;
  }

  RoundTripperPtr next_;
  unsigned threshold_;
  Duration delay_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  State state_ = State::Closed;
  // Failures in a row while closed: with a threshold of 3, two failures, a success and two more
  // failures leave the breaker closed.
  unsigned failures_ = 0;
  bool trial_ = false;
  TimePoint openedAt_{};
};

// At most `rate` attempts start in each one-second period, counted from the
// limiter's making; a permit further away than the time-out is refused.
class Limiter final : public RoundTripper {
 public:
  Limiter(RoundTripperPtr next, unsigned rate, Duration maxWait, std::shared_ptr<Clock> clock)
      : next_(std::move(next)), rate_(rate), maxWait_(maxWait), clock_(std::move(clock)), start_(clock_->now()) {}

  Result<Response> roundTrip(Request& req) override {
    Duration wait{0};
    {
      std::lock_guard lk(mu_);
      TimePoint now = clock_->now();
      auto elapsed = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
      if (elapsed > 0) {
        // Periods gone by return their permits.
        std::uint64_t returned = static_cast<std::uint64_t>(elapsed) * rate_;
        // With a rate of 2, 5 granted and one second gone, 3 remain booked; with three seconds
        // gone the count drops to 0 and does not wrap below it.
        granted_ = granted_ > returned ? granted_ - returned : 0;
        // Moves by whole seconds to keep the periods aligned: after 2.7 s the start moves by 2 s
        // and the current period is 0.7 s old.
        start_ += std::chrono::seconds(elapsed);
      }
      // granted_ counts permits from start_ on, including those booked for later periods. With a
      // rate of 2 and 5 granted, the next one falls in period 5 / 2 = 2 and waits until start_ + 2
      // s.
      std::uint64_t period = granted_ / rate_;
      if (period > 0) wait = start_ + std::chrono::seconds(period) - now;
      // A refusal comes before the count goes up, so it uses no permit.
      if (wait > maxWait_) return fail(errRateLimitExceeded());
      ++granted_;
    }
    // Sleeps outside the lock, so that other requests can book their permits meanwhile.
    if (wait > Duration::zero() && !clock_->sleep(req.ctx, wait)) return fail(causeOf(req.ctx));
    return next_->roundTrip(req);
  }

 private:
  RoundTripperPtr next_;
  std::uint64_t rate_;
  Duration maxWait_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  TimePoint start_;
  std::uint64_t granted_ = 0;
};

bool retriableAnswer(int status) { return status == 429 || (status >= 500 && status != 501); }

// The Retry-After of a 429 or 503 in whole seconds, or -1.
std::int64_t retryAfterSeconds(const Response& r) {
  if (r.status != 429 && r.status != 503) return -1;
  std::string v = r.header.get("Retry-After");
  // Twelve digits at most keep the sum below far from overflowing. The date form of the header
  // fails the digit test and leaves the wait to the backoff.
  if (v.empty() || v.size() > 12) return -1;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Makes the body replayable before the first attempt: a seekable file is
// rewound before each attempt, anything else is read into memory once.
class Replay {
 public:
  static Result<Replay> of(Request& req) {
    Replay r;
    if (!req.bodyReader) return r;
    int fd = req.bodyReader->fd();
    if (fd >= 0) {
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      // lseek fails on pipes and sockets, which then take the in-memory way below. The offset kept
      // is the current one, so a file already read in part is sent again from that point.
      if (at >= 0) {
        r.fd_ = fd;
        r.offset_ = at;
        return r;
      }
    }
    auto all = readAll(*req.bodyReader);
    if (!all) return fail(all.error());
    req.body = std::move(*all);
    req.bodyReader.reset();
    return r;
  }
  // Does nothing for a body in memory, which each attempt gets with its copy of the request.
  Status rewind() const {
    if (fd_ >= 0 && ::lseek(fd_, offset_, SEEK_SET) < 0) return fail(errorf("rewind the request body: {}", std::strerror(errno)));
    return {};
  }

 private:
  int fd_ = -1;
  off_t offset_ = 0;
};

class Retrying final : public RoundTripper {
 public:
  Retrying(RoundTripperPtr next, int retries, std::shared_ptr<Clock> clock, std::function<double()> random)
      : next_(std::move(next)), retries_(retries), clock_(std::move(clock)), random_(std::move(random)) {}

  Result<Response> roundTrip(Request& req) override {
    auto replay = Replay::of(req);
    if (!replay) return fail(replay.error());
    Duration backoff = kFirstDelay;
    std::optional<Error> lastError;
    int lastStatus = 0;
    for (int attempt = 0;; ++attempt) {
      if (auto st = replay->rewind(); !st) return fail(st.error());
      // Each attempt works on a copy, so changes made to the request further down do not reach the
      // next attempt.
      Request one = req;
      auto r = next_->roundTrip(one);
      std::int64_t retryAfter = -1;
      if (r) {
        if (!retriableAnswer(r->status)) return r;
        lastStatus = r->status;
        lastError.reset();
        retryAfter = retryAfterSeconds(*r);
        // Lets go of the refused answer before the wait, so its attempt does not stay open through
        // the delay.
        r->body.reset();
      } else {
        if (req.ctx.done() || r.error().what().find("unsupported protocol scheme") != std::string::npos) return r;
        lastError = r.error();
        lastStatus = 0;
      }
      // Two retries give attempts 0, 1 and 2, which the final message counts as 3.
      if (attempt >= retries_) break;
      Duration delay = retryAfter >= 0 ? saturatingSeconds(retryAfter) : backoff;
      // The backoff also doubles when a Retry-After took its place for this wait.
      backoff = std::min(backoff * 2, kMaxDelay);
      if (!clock_->sleep(req.ctx, jittered(delay))) return fail(causeOf(req.ctx));
    }
    std::string last = lastError ? "the last failed: " + lastError->what()
                                 : fmt::format("the last answered {} {}", lastStatus, transport::statusText(lastStatus));
    std::string text = fmt::format("retries exceeded: {} attempts, {}", retries_ + 1, last);
    if (lastError) return fail(wrapWith(std::move(text), errRetriesExceeded(), *lastError));
    return fail(wrapWith(std::move(text), errRetriesExceeded()));
  }

 private:
  Duration jittered(Duration d) const {
    // A random value of 0 gives the factor 0.8, 0.5 gives 1.0, and values near 1 approach 1.2; a
    // delay of 200 ms thus lies between 160 and 240 ms.
    double f = 1 + kJitter * (2 * random_() - 1);
    double ns = static_cast<double>(d.count()) * f;
    // Converting a double beyond the integer's range is undefined, and a saturated Retry-After can
    // come that far, so it is capped first.
    if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
    return Duration(static_cast<Duration::rep>(ns));
  }

  RoundTripperPtr next_;
  int retries_;
  std::shared_ptr<Clock> clock_;
  std::function<double()> random_;
};

// Requests that may be sent twice go through the retrying chain, all others
// through the same chain without the retries.
class IdempotentOnly final : public RoundTripper {
 public:
  IdempotentOnly(RoundTripperPtr retrying, RoundTripperPtr once)
      : retrying_(std::move(retrying)), once_(std::move(once)) {}

  Result<Response> roundTrip(Request& req) override {
    const std::string& m = req.method;
    // Compares the method exactly, so a lower-case "get" goes through once unless it carries a
    // key.
    bool idempotent = m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS";
    if (idempotent || !req.header.get("Idempotency-Key").empty()) return retrying_->roundTrip(req);
    return once_->roundTrip(req);
  }

 private:
  RoundTripperPtr retrying_;
  RoundTripperPtr once_;
};

double processRandom() {
  // The generator changes its state with each draw and is shared by all threads, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

const Error& errTimeoutExceeded() {
  static const Error e = newError("timeout exceeded");
  return e;
}
const Error& errBreakerOpen() {
  static const Error e = newError("circuit breaker open");
  return e;
}
const Error& errRateLimitExceeded() {
  static const Error e = newError("rate limit exceeded");
  return e;
}
const Error& errRetriesExceeded() {
  static const Error e = newError("retries exceeded");
  return e;
}

Client Outbound(const Client* base, const Policy& p) {
  Client c = base ? *base : Client{};
  RoundTripperPtr under = c.transport ? c.transport : defaultTransport();
  std::shared_ptr<Clock> clock = p.clock ? p.clock : realClock();
  Duration timeout = p.timeout > Duration::zero() ? p.timeout : kDefaultTimeout;
  RoundTripperPtr chain = std::make_shared<AttemptTimeout>(under, timeout, clock);
  if (p.breakerThreshold > 0) {
    Duration delay = p.breakerDelay > Duration::zero() ? p.breakerDelay : kDefaultBreakerDelay;
    chain = std::make_shared<Breaker>(chain, p.breakerThreshold, delay, clock);
  }
  // The limiter sits outside the time-out, so waiting for a permit does not use up the attempt's
  // time; the same duration merely bounds that wait.
  if (p.rate > 0) chain = std::make_shared<Limiter>(chain, p.rate, timeout, clock);
  // Without retries both branches are the same chain, and the choice in IdempotentOnly has no
  // effect.
  RoundTripperPtr retrying = chain;
  if (p.retries > 0) retrying = std::make_shared<Retrying>(chain, p.retries, clock, p.random ? p.random : processRandom);
  c.transport = std::make_shared<IdempotentOnly>(retrying, chain);
  return c;
}

Client Outbound(const Client* base, Duration timeout, int retries, unsigned breakerThreshold, Duration breakerDelay,
                unsigned rate) {
  Policy p;
  p.timeout = timeout;
  p.retries = retries;
  p.breakerThreshold = breakerThreshold;
  p.breakerDelay = breakerDelay;
  p.rate = rate;
  return Outbound(base, p);
}

}  // namespace kelvo::netx
