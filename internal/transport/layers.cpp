/*
 * Builds the layers that wrap an HTTP client: a layer holds the next round tripper, works before
 * or after calling it, and passes the result outwards, so the stacking order decides what it sees.
 * Two layers replace the response body, one to tie clean-up to the body's lifetime and one to put
 * back bytes it has consumed. Rate-limited layers may share one token bucket, whose count is
 * guarded by its mutex. The URL helpers drop the query and mask the password before a URL reaches
 * a log line or an error text.
 */
#include <algorithm>

#include "internal/base/clock.h"
#include "internal/base/detached.h"
#include "internal/transport/bodies.h"
#include "internal/transport/transport.h"
#include "internal/transport/urlparts.h"

namespace kelvo::transport {

namespace {

// A reader that passes reads through and runs a callback when its last owner lets go, whether or
// not the body was read to its end.
class ReleasingBody final : public Reader {
 public:
  ReleasingBody(std::shared_ptr<Reader> body, std::function<void()> release)
      : body_(std::move(body)), release_(std::move(release)) {}
  ~ReleasingBody() override {
    // This reference goes before release runs, because the callback cancels the context the body
    // was reading under.
    body_.reset();
    release_();
  }
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (!body_) return std::size_t{0};
    return body_->read(buf, n);
  }

 private:
  std::shared_ptr<Reader> body_;
  std::function<void()> release_;
};

}  // namespace

// A missing body becomes an empty one, so there is still an object whose destruction runs release.
std::shared_ptr<Reader> releasingBody(std::shared_ptr<Reader> body, std::function<void()> release) {
  return std::make_shared<ReleasingBody>(body ? std::move(body) : stringBody(""), std::move(release));
}

namespace {

std::string quotedURL(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The URL with the password of its user information replaced.
std::string withPasswordMasked(std::string_view url, std::string_view mask) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto authorityEnd = url.find_first_of("/?#", sep + 3);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  auto at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < sep) return std::string(url);
  // The search starts behind "://" so that the colon of the scheme is not taken for the one before
  // the password. User information without a colon has no password, and the URL stays as it is.
  auto colon = url.substr(0, at).find(':', sep + 3);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + std::string(mask) + std::string(url.substr(at));
}

class AuthTransport final : public RoundTripper {
 public:
  AuthTransport(RoundTripperPtr next, std::string token, std::string agent)
      : next_(std::move(next)), token_(std::move(token)), agent_(std::move(agent)) {}
  Result<Response> roundTrip(Request& req) override {
    // The two tests differ: an empty User-Agent counts as missing, while an Authorization field
    // that is present but empty still keeps the token out. Both fields are written into the
    // caller's own request and remain there after the call.
    if (!agent_.empty() && req.header.get("User-Agent").empty()) req.header.set("User-Agent", agent_);
    if (!token_.empty() && !req.header.has("Authorization")) req.header.set("Authorization", "Bearer " + token_);
    return next_->roundTrip(req);
  }

 private:
  RoundTripperPtr next_;
  std::string token_, agent_;
};

class RequestLog final : public RoundTripper {
 public:
  RequestLog(RoundTripperPtr next, std::shared_ptr<Writer> out) : next_(std::move(next)), out_(std::move(out)) {}
  Result<Response> roundTrip(Request& req) override {
    auto r = next_->roundTrip(req);
    // The line is written once the inner call returns, so it reports the status and says nothing
    // about whether the body later arrives in full.
    std::string word = r ? fmt::format("{} {}", r->status, statusText(r->status)) : "error";
    (void)out_->write(fmt::format("{} {} {}\n", req.method, redactedURL(req.url), word));
    return r;
  }

 private:
  RoundTripperPtr next_;
  std::shared_ptr<Writer> out_;
};

class BoundTransport final : public RoundTripper {
 public:
  BoundTransport(RoundTripperPtr next, std::function<std::optional<Context>()> runCtx)
      : next_(std::move(next)), runCtx_(std::move(runCtx)) {}
  Result<Response> roundTrip(Request& req) override {
    // A detached request (clean-up after an interrupt) keeps to its own
    // context's limits.
    std::optional<Context> run = runCtx_ && !isDetached(req.ctx) ? runCtx_() : std::nullopt;
    if (!run) return next_->roundTrip(req);
    // The derived context ends with the request's own context or, through the callback below, with
    // the run context, whichever comes first.
    auto [reqCtx, cancel] = withCancelCause(req.ctx);
    // The callback holds the run context's state weakly, so being registered does not keep that
    // state alive.
    std::weak_ptr<Context::State> weakRun = run->state();
    auto unregister = run->afterFunc([cancel, weakRun] {
      auto s = weakRun.lock();
      std::optional<Error> c = s ? Context(s).cause() : std::nullopt;
      cancel(c ? *c : canceledError());
    });
    // Used on both ways out: at once when the exchange fails, otherwise when the body is dropped.
    // It unregisters first, so the run context no longer calls into a finished request.
    auto release = [unregister, cancel] {
      unregister();
      cancel(canceledError());
    };
    // Works on a copy so that the caller's request keeps its own context. Header changes made by
    // inner layers therefore stay in the copy, while a bodyReader is shared with the original.
    Request bound = req;
    bound.ctx = reqCtx;
    auto r = next_->roundTrip(bound);
    if (!r) {
      release();
      return r;
    }
    // The body is still streaming when this method returns, so the binding is handed to it instead
    // of being released here.
    r->body = releasingBody(r->body, release);
    return r;
  }

 private:
  RoundTripperPtr next_;
  std::function<std::optional<Context>()> runCtx_;
};

class FailureObserverTransport final : public RoundTripper {
 public:
  FailureObserverTransport(RoundTripperPtr next, FailureObserver observe, std::size_t limit)
      : next_(std::move(next)), observe_(std::move(observe)), limit_(limit) {}
  Result<Response> roundTrip(Request& req) override {
    auto r = next_->roundTrip(req);
    // The search for "json" is case-sensitive and matches inside longer types such as
    // "application/problem+json". Other responses pass through with their stream untouched.
    if (!r || r->status < 400 || r->header.get("Content-Type").find("json") == std::string::npos) return r;
    std::string bytes;
    bool ok = true;
    if (r->body) {
      char buf[16384];
      while (bytes.size() < limit_) {
        // The request size shrinks near the limit: with a limit of 20000 and a full first read of
        // 16384, the second asks for at most 3616.
        auto n = r->body->read(buf, std::min(sizeof buf, limit_ - bytes.size()));
        if (!n) {
          ok = false;
          break;
        }
        if (*n == 0) break;
        bytes.append(buf, *n);
      }
    }
    // The consumed stream is replaced before observe runs. The observer gets the bytes as an
    // argument, so the new body is left for the caller to read.
    r->body = stringBody(bytes);
    if (ok && observe_) observe_(*r, bytes);
    return r;
  }

 private:
  RoundTripperPtr next_;
  FailureObserver observe_;
  std::size_t limit_;
};

class RateLimited final : public RoundTripper {
 public:
  RateLimited(RoundTripperPtr next, std::shared_ptr<TokenBucket> bucket)
      : next_(std::move(next)), bucket_(std::move(bucket)) {}
  Result<Response> roundTrip(Request& req) override {
    // A failed wait returns here, and the inner client never sees the request.
    if (auto st = bucket_->wait(req.ctx); !st) return fail(st.error());
    return next_->roundTrip(req);
  }

 private:
  RoundTripperPtr next_;
  std::shared_ptr<TokenBucket> bucket_;
};

}  // namespace

std::string redirectOrigin(const Response& resp) {
  std::string loc = resp.header.get("Location");
  URLParts base, target;
  bool haveBase = splitURL(resp.url, base);
  // A Location such as "//host/x" names a host but no scheme, so it takes the scheme of the
  // answer's URL.
  if (loc.starts_with("//") && haveBase) loc = base.scheme + ":" + loc;
  auto sep = loc.find("://");
  if (sep != std::string::npos && sep < loc.find_first_of("/?#")) return splitURL(loc, target) ? target.origin() : "";
  return haveBase ? base.origin() : "";
}

std::string redactedURL(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return withPasswordMasked(url.substr(0, cut), "xxxxx");
}

Result<Response> send(RoundTripper& rt, Request& req) {
  auto r = rt.roundTrip(req);
  if (r) return r;
  // An empty method reads as "Get"; otherwise the first letter stays and the rest is lowered, so
  // "POST" gives "Post".
  std::string op = req.method.empty() ? "Get" : req.method;
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  // The query is left out: presigned URLs carry their signature there.
  std::string url = req.url.substr(0, req.url.find_first_of("?#"));
  std::string text = fmt::format("{} {}: {}", op, quotedURL(withPasswordMasked(url, "***")), r.error().what());
  return fail(wrapWith(std::move(text), r.error()));
}

RoundTripperPtr withAuth(RoundTripperPtr next, std::string bearerToken, std::string userAgent) {
  return std::make_shared<AuthTransport>(std::move(next), std::move(bearerToken), std::move(userAgent));
}

RoundTripperPtr withRequestLog(RoundTripperPtr next, std::shared_ptr<Writer> out) {
  return std::make_shared<RequestLog>(std::move(next), std::move(out));
}

RoundTripperPtr withContextBinding(RoundTripperPtr next, std::function<std::optional<Context>()> runCtx) {
  return std::make_shared<BoundTransport>(std::move(next), std::move(runCtx));
}

RoundTripperPtr withFailureObserver(RoundTripperPtr next, FailureObserver observe, std::size_t limit) {
  return std::make_shared<FailureObserverTransport>(std::move(next), std::move(observe), limit);
}

TokenBucket::TokenBucket(float qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), tokens_(burst), clock_(std::move(clock)) {
  // Refill is counted from construction, so no time before it earns tokens.
  last_ = clock_->now();
}

// Takes the token at once, even below zero, and sleeps off the debt, so concurrent callers are
// spaced out. With qps 2 and burst 1, three calls at the same moment leave 0, -1 and -2 tokens and
// wait 0, 0.5 and 1 second.
Status TokenBucket::wait(const Context& ctx) {
  if (ctx.done()) return fail(ctx.cause() ? *ctx.cause() : canceledError());
  Duration d{0};
  {
    std::lock_guard lk(mu_);
    TimePoint now = clock_->now();
    double elapsed = std::chrono::duration<double>(now - last_).count();
    // A clock that stands still or steps back neither removes tokens nor moves last_.
    if (elapsed > 0) {
      tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
      last_ = now;
    }
    tokens_ -= 1;
    if (tokens_ >= 0) return {};
    // Without a refill rate the debt would never be paid and the division below has no usable
    // result, so the token is put back and the call fails.
    if (qps_ <= 0) {
      tokens_ += 1;
      return fail(newError("rate: no tokens"));
    }
    d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
  }
  // Sleeps without the lock, so other callers can reserve meanwhile. An interrupted wait returns
  // its token under the lock; delays already handed to others are not shortened.
  if (!clock_->sleep(ctx, d)) {
    std::lock_guard lk(mu_);
    tokens_ += 1;
    return fail(ctx.cause() ? *ctx.cause() : canceledError());
  }
  return {};
}

RoundTripperPtr withRateLimit(RoundTripperPtr next, std::shared_ptr<TokenBucket> bucket) {
  return std::make_shared<RateLimited>(std::move(next), std::move(bucket));
}

}  // namespace kelvo::transport
