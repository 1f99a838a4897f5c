// The resilient outbound HTTP client of the MCP tools: a per-attempt time-out
// on the answer's headers, retries with backoff for requests that may safely
// be sent twice, and optionally a circuit breaker and a rate limiter, over
// the transport layer's round trippers.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/transport.h"

namespace kelvo {
class Clock;
}

namespace kelvo::netx {

// An HTTP client in the manner of Go's http.Client: a round tripper and a
// redirect policy. The client follows redirects itself, one hop at a time,
// each hop through the whole transport (so each gets its own retries).
struct Client {
  // Null: a transport that hands redirects back (defaultTransport()).
  transport::RoundTripperPtr transport;
  // Asked before each redirect is followed, with the next request and the
  // requests so far (the first one first). Success follows it;
  // errUseLastResponse() hands the redirect answer back with its body
  // unread; any other error ends the request with it. Null: Go's default,
  // which stops after 10 redirects.
  std::function<Status(const transport::Request& next, const std::vector<transport::Request>& via)> checkRedirect;

  // Sends req and follows redirects: 301, 302 and 303 go on as a GET
  // without a body (a HEAD stays a HEAD), 307 and 308 repeat the method and
  // the body; Authorization and cookies are dropped on a hop to another
  // host. A failure reads `Get "URL": cause` (transport::send's form).
  Result<transport::Response> send(transport::Request& req) const;
};

// The answer of a checkRedirect that stops following and returns the
// redirect answer itself (Go's http.ErrUseLastResponse).
const Error& errUseLastResponse();

// libcurl with its own redirect following turned off, proxies from the
// environment: a fresh transport (connection pool) on each call.
transport::RoundTripperPtr defaultTransport();

// The outbound policy. Zero or negative values mean what Outbound's
// arguments say.
struct Policy {
  Duration timeout{0};        // of one attempt's headers; also the longest wait for a permit (30 s)
  int retries = 0;            // after the first attempt; none: no retry policy
  unsigned breakerThreshold = 0;  // consecutive failures that open the breaker; 0: no breaker
  Duration breakerDelay{0};   // how long an open breaker rejects (30 s)
  unsigned rate = 0;          // attempts per one-second period; 0: no limiter
  // The time of the delays, time-outs, breaker and limiter; null: the real
  // clock.
  std::shared_ptr<kelvo::Clock> clock;
  // Uniform in [0, 1), for the jitter; null: a random source of the process.
  std::function<double()> random;
};

// A copy of base (its redirect policy) whose transport sends each request
// through the policy chain: retries only for requests that carry a
// non-empty Idempotency-Key or use GET, HEAD, PUT, DELETE or OPTIONS,
// every other request once. Without base: a client over defaultTransport();
// a base without a transport gets defaultTransport(). Never fails.
//
// Retries follow answers of 429 and of 500 and above but 501, and failures
// without an answer except a cancelled request and an unsupported protocol
// scheme; the delay starts at 200 ms, doubles up to 5 s and varies by
// ±20 %; a 429 or 503 with a Retry-After in whole seconds waits that long
// (jittered, uncapped). When the retries are used up the request fails with
// "retries exceeded" and the last outcome. An attempt whose headers do not
// arrive within the time-out fails with "timeout exceeded"; the body may
// take as long as it takes. An open breaker fails attempts with "circuit
// breaker open"; a permit that would take longer than the time-out fails
// with "rate limit exceeded".
Client Outbound(const Client* base, const Policy& policy);
Client Outbound(const Client* base, Duration timeout, int retries, unsigned breakerThreshold, Duration breakerDelay,
                unsigned rate);

// The failure of an attempt whose headers came too late.
const Error& errTimeoutExceeded();
// The failure of an attempt that an open breaker refused.
const Error& errBreakerOpen();
// The failure of an attempt that would wait too long for a permit.
const Error& errRateLimitExceeded();
// The failure of a request whose retries are used up; the last error, if
// any, is its cause.
const Error& errRetriesExceeded();

}  // namespace kelvo::netx
