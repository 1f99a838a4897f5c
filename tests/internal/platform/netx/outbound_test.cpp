/*
 * Exercises clients built by Outbound: retries with backoff, attempt time-outs, the circuit
 * breaker, the rate limiter and redirects. Most tests put a FakeTransport underneath, which
 * records each request before a test function answers it, and a fake clock beside it, so no real
 * delay has to pass. Where send blocks on a plain FakeClock, a second thread waits for a pending
 * timer and then advances the clock. The last test runs against a local emulator server to check
 * the real transport.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/base/clock.h"
#include "internal/platform/netx/netx.h"
#include "tests/platform/emulator.h"

namespace kelvo::netx {
namespace {

using transport::Request;
using transport::Response;
using namespace std::chrono_literals;

// Answers from a function and records what it was sent.
class FakeTransport final : public transport::RoundTripper {
 public:
  explicit FakeTransport(std::function<Result<Response>(Request&)> f) : f_(std::move(f)) {}
  // The lock covers only the recording. f_ runs outside it because it may block for a whole
  // attempt, and count() has to stay callable meanwhile.
  Result<Response> roundTrip(Request& req) override {
    {
      std::lock_guard lk(mu);
      // Stores a copy before the answer is made, so later changes to req do not show up in the
      // record. A bodyReader is a shared pointer, though, so the copy refers to the same reader.
      seen.push_back(req);
    }
    return f_(req);
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  // Guards seen. Tests that read seen directly do so after send has returned.
  std::mutex mu;
  std::vector<Request> seen;

 private:
  std::function<Result<Response>(Request&)> f_;
};

Response answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Response r;
  r.status = status;
  for (auto& [k, v] : headers) r.header.add(k, v);
  // Gives the response an empty body to read instead of leaving the field unset.
  r.body = transport::stringBody("");
  return r;
}

// A fake clock that also keeps every wait shorter than a minute it was asked
// for and ends that wait at once: retry delays pass, attempt time-outs do not.
class DelayClock final : public Clock {
 public:
  TimePoint now() override { return fake.now(); }
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    // The cut at a minute separates the two uses of the clock: the backoff delays tested here stay
    // under it, while the time-outs of 90 s and 330 s stay pending. A policy with a shorter
    // time-out would see its attempts expire at once on this clock.
    if (d < 60s) {
      {
        // Released before fn runs, since fn may come back into this clock and the mutex is not
        // recursive.
        std::lock_guard lk(mu);
        delays.push_back(d);
      }
      fake.advance(d);
      // Runs on the caller's thread, before afterFunc has returned its timer.
      fn();
      // The wait is already over; this timer with an empty callback only gives the caller
      // something to hold.
      return fake.afterFunc(0s, [] {});
    }
    return fake.afterFunc(d, std::move(fn));
  }
  std::vector<Duration> taken() {
    std::lock_guard lk(mu);
    return delays;
  }
  FakeClock fake;
  std::mutex mu;
  std::vector<Duration> delays;
};

// Joins one transport, one clock and one client per case, so counts and delays start from zero.
// The default random of 0.5 is the middle of the jitter range and leaves delays unchanged.
struct Rig {
  std::shared_ptr<FakeTransport> fake;
  std::shared_ptr<DelayClock> clock = std::make_shared<DelayClock>();
  Client client;
  Rig(std::function<Result<Response>(Request&)> f, int retries, double random = 0.5, Duration timeout = 330s) {
    fake = std::make_shared<FakeTransport>(std::move(f));
    Client base{fake, nullptr};
    Policy p;
    p.timeout = timeout;
    p.retries = retries;
    p.clock = clock;
    p.random = [random] { return random; };
    client = Outbound(&base, p);
  }
  Result<Response> send(std::string method, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string url = "http://api.test/x") {
    Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    for (auto& [k, v] : headers) req.header.set(k, v);
    return client.send(req);
  }
};

// Every attempt gets a 503, so the attempt count alone shows whether a request was held to be
// repeatable; two retries make three attempts. POST and PATCH need an Idempotency-Key. Method
// names are case-sensitive: a lower-case get is sent once.
TEST(Outbound, RetriesOnlyIdempotentOrKeyedRequests) {
  struct Case {
    std::string method;
    std::string key;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"POST", "", 1},  {"POST", "k-1", 3}, {"PATCH", "", 1},   {"PUT", "", 3},  {"DELETE", "", 3},
      {"GET", "", 3},   {"HEAD", "", 3},    {"OPTIONS", "", 3}, {"get", "", 1},  {"PATCH", "k-2", 3},
  };
  for (const auto& c : cases) {
    Rig rig([](Request&) -> Result<Response> { return answer(503); }, 2);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.key.empty()) h.push_back({"Idempotency-Key", c.key});
    auto r = rig.send(c.method, h);
    EXPECT_EQ(rig.fake->count(), c.attempts) << c.method << " " << c.key;
    // A request that may not be repeated gets the 503 itself as a normal response. One that used
    // up its retries gets an error instead, with the last status in its text.
    if (c.attempts == 1) {
      ASSERT_TRUE(r) << c.method;
      EXPECT_EQ(r->status, 503);
    } else {
      ASSERT_FALSE(r) << c.method;
      EXPECT_TRUE(r.error().is(errRetriesExceeded()));
      // Only the end is compared, because the message starts with the method, which differs by
      // row.
      EXPECT_TRUE(r.error().what().ends_with(
          "\"http://api.test/x\": retries exceeded: 3 attempts, the last answered 503 Service Unavailable"))
          << r.error().what();
    }
  }
}

// Of the server errors here 501 is the exception: it goes back after one attempt, while 500, 502
// and 429 are retried. The 302 has no Location header, so there is nothing to follow and it is
// returned as it is. Among failures without an answer, a reset connection is retried but an
// unsupported scheme is not, since a repeat would fail the same way.
TEST(Outbound, WhichAnswersAndFailuresAreRetried) {
  struct Case {
    int status;  // 0: a failure without an answer
    std::string error;
    std::size_t attempts;
  };
  const Case cases[] = {
      {501, "", 1}, {502, "", 3}, {500, "", 3}, {429, "", 3}, {404, "", 1}, {200, "", 1}, {302, "", 1},
      {0, "connection reset by peer", 3},
      {0, "unsupported protocol scheme \"ftp\"", 1},
  };
  for (const auto& c : cases) {
    Rig rig(
        [&c](Request&) -> Result<Response> {
          if (c.status == 0) return fail(newError(c.error));
          return answer(c.status);
        },
        2);
    auto r = rig.send("GET", {}, "http://api.test/x");
    EXPECT_EQ(rig.fake->count(), c.attempts) << c.status << " " << c.error;
    if (c.status != 0 && c.attempts == 1) {
      EXPECT_TRUE(r && r->status == c.status);
    }
    if (c.status == 0 && c.attempts == 3) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(),
                "Get \"http://api.test/x\": retries exceeded: 3 attempts, the last failed: connection reset by peer");
    }
  }
}

// The delay doubles from 200 ms, and random values of 0, 0.5 and 1 scale it by 0.8, 1 and 1.2. In
// the long row the sixth delay would be 6400 ms and is held at 5 s. A Retry-After of 7 replaces
// the computed delay and goes past that cap: 7 s * 1.2 = 8.4 s.
TEST(Outbound, BackoffJitterAndRetryAfter) {
  struct Case {
    double random;
    int status;
    std::string retryAfter;
    int retries;
    std::vector<Duration> delays;
  };
  const Case cases[] = {
      // 200 ms doubling, ±20 %: the ends of the jitter.
      {0.0, 503, "", 2, {160ms, 320ms}},
      {1.0, 503, "", 2, {240ms, 480ms}},
      // Capped at 5 s.
      {0.5, 500, "", 7, {200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s}},
      // Retry-After in seconds on 429 and 503, jittered and not capped.
      {0.0, 429, "3", 1, {2400ms}},
      {1.0, 503, "7", 1, {8400ms}},
      // Any other form, or another status, is ignored.
      {0.0, 429, "Wed, 21 Oct 2026 07:28:00 GMT", 1, {160ms}},
      {0.5, 500, "3", 1, {200ms}},
      {0.5, 429, "1.5", 1, {200ms}},
  };
  for (const auto& c : cases) {
    Rig rig(
        [&c](Request&) -> Result<Response> {
          if (c.retryAfter.empty()) return answer(c.status);
          return answer(c.status, {{"Retry-After", c.retryAfter}});
        },
        c.retries, c.random);
    (void)rig.send("GET");
    // Holds just the retry delays: the 330 s attempt time-outs are too long for DelayClock to
    // record.
    auto taken = rig.clock->taken();
    ASSERT_EQ(taken.size(), c.delays.size()) << c.status << " " << c.retryAfter;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      // Jitter is computed in floating point, so the delays are compared in seconds to within a
      // microsecond.
      EXPECT_NEAR(std::chrono::duration<double>(taken[i]).count(), std::chrono::duration<double>(c.delays[i]).count(),
                  1e-6)
          << c.status << " " << c.retryAfter << " #" << i;
    }
  }
}

TEST(Outbound, CancelledRequestIsNotRetried) {
  auto [ctx, cancel] = withCancel(Context::background());
  Rig rig(
      [cancel = cancel](Request& r) -> Result<Response> {
        // Cancelling from inside the attempt makes the failure arrive with the context already
        // ended, the moment at which a retry would otherwise be planned.
        cancel();
        return fail(r.ctx.cause() ? *r.ctx.cause() : canceledError());
      },
      2);
  Request req;
  req.url = "http://api.test/x";
  req.ctx = ctx;
  auto r = rig.client.send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(canceledError()));
  EXPECT_EQ(rig.fake->count(), 1u);

  // A cancellation during a delay ends the request without another attempt.
  auto [ctx2, cancel2] = withCancel(Context::background());
  auto fake = std::make_shared<FakeTransport>([](Request&) -> Result<Response> { return answer(503); });
  auto clock = std::make_shared<FakeClock>();
  Client base{fake, nullptr};
  Policy p;
  p.retries = 2;
  p.clock = clock;
  Client c = Outbound(&base, p);
  std::thread t([&, cancel2 = cancel2] {
    // The attempt's time-out or the delay: either way no second attempt.
    clock->waitForPending(1);
    cancel2();
  });
  Request req2;
  req2.url = "http://api.test/x";
  req2.ctx = ctx2;
  auto r2 = c.send(req2);
  // Joined before any ASSERT: a failing one returns from the test, and destroying a std::thread
  // that is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(canceledError()));
  EXPECT_EQ(fake->count(), 1u);
}

// With no retries the key changes nothing, and the 503 comes back as a response, not as a
// retries-exceeded error.
TEST(Outbound, RetriesZeroSendsEverythingOnce) {
  for (const char* m : {"GET", "POST"}) {
    Rig rig([](Request&) -> Result<Response> { return answer(503); }, 0);
    auto r = rig.send(m, {{"Idempotency-Key", "k"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(rig.fake->count(), 1u);
  }
}

TEST(Outbound, ReplaysTheBodyOnEveryAttempt) {
  Rig rig([](Request&) -> Result<Response> { return answer(502); }, 2);
  Request req;
  req.method = "PUT";
  req.url = "http://api.test/x";
  // A reader can be consumed only once, so a client that retries has to keep the bytes for later
  // attempts.
  req.bodyReader = std::make_shared<StringReader>("payload");
  // The byte length of "payload".
  req.contentLength = 7;
  (void)rig.client.send(req);
  ASSERT_EQ(rig.fake->count(), 3u);
  // The bodies are read here, after all three attempts. If the attempts shared one reader, the
  // first pass would drain it and the next would find it empty.
  for (auto& seen : rig.fake->seen) {
    std::string body = seen.body;
    if (seen.bodyReader) body = *readAll(*seen.bodyReader);
    EXPECT_EQ(body, "payload");
  }
}

// The time-out covers the headers only: an attempt whose headers are late
// fails (and is retried like a failure); a body read after the time-out
// still arrives.
TEST(Outbound, AttemptTimeoutCoversHeadersOnly) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> attempts{0};
  auto fake = std::make_shared<FakeTransport>([&](Request& r) -> Result<Response> {
    // The first attempt blocks until its context ends, as a server with late headers would; later
    // ones answer at once. The post-increment makes the choice.
    if (attempts++ == 0) {
      r.ctx.wait();
      return fail(*r.ctx.cause());
    }
    // A body that fails once the attempt's context ends.
    class CtxBody final : public Reader {
     public:
      explicit CtxBody(Context c) : c_(std::move(c)) {}
      Result<std::size_t> read(char* buf, std::size_t n) override {
        // Checks the context on each read, so a time-out still armed after the headers came in
        // would break the body.
        if (c_.done()) return fail(*c_.cause());
        if (done_ || n == 0) return std::size_t{0};
        done_ = true;
        buf[0] = 'x';
        return std::size_t{1};
      }

     private:
      Context c_;
      bool done_ = false;
    };
    Response resp = answer(200);
    resp.body = std::make_shared<CtxBody>(r.ctx);
    return resp;
  });
  Client base{fake, nullptr};
  Policy p;
  p.timeout = 0s;  // 30 s
  p.retries = 1;
  p.clock = clock;
  p.random = [] { return 0.5; };
  Client c = Outbound(&base, p);
  std::thread t([&] {
    // The wait must come before the advance: time moved before the client has set its timer would
    // not end that timer, and send would block for good.
    clock->waitForPending(1);
    clock->advance(30s);  // the first attempt's headers are late
    clock->waitForPending(1);
    // The first backoff delay, unscaled because random is 0.5.
    clock->advance(200ms);  // the retry delay
  });
  Request req;
  req.url = "http://api.test/x";
  auto r = c.send(req);
  t.join();
  ASSERT_TRUE(r) << r.error().what();
  // Far past the 30 s time-out and before the body is read, so this passes only if the time-out no
  // longer applies to the attempt that answered.
  clock->advance(10min);
  auto body = readAll(*r->body);
  ASSERT_TRUE(body) << body.error().what();
  EXPECT_EQ(*body, "x");
  EXPECT_EQ(attempts.load(), 2);

  // Without retries the late attempt is the answer.
  attempts = 0;
  Client once = Outbound(&base, Policy{.timeout = 5s, .clock = clock});
  std::thread t2([&] {
    clock->waitForPending(1);
    clock->advance(5s);
  });
  Request req2;
  req2.url = "http://api.test/x";
  auto r2 = once.send(req2);
  t2.join();
  ASSERT_FALSE(r2);
  // Without retries the time-out error comes through by itself, not wrapped as retries exceeded.
  EXPECT_TRUE(r2.error().is(errTimeoutExceeded()));
  EXPECT_EQ(r2.error().what(), "Get \"http://api.test/x\": timeout exceeded");
}

// Two failures in a row, 501 and 500, reach the threshold of 2, so the third call is refused and
// the transport count stays at 2. After 10 s one call is let through, and its success closes the
// breaker.
TEST(Outbound, BreakerOpensAfterThresholdAndTriesAgainAfterDelay) {
  auto clock = std::make_shared<FakeClock>();
  // Captured by reference, so each assignment below sets what the next call is answered.
  int status = 500;
  auto fake = std::make_shared<FakeTransport>([&](Request&) -> Result<Response> { return answer(status); });
  Client base{fake, nullptr};
  Client c = Outbound(&base, Policy{.breakerThreshold = 2, .breakerDelay = 10s, .clock = clock});
  auto get = [&] {
    Request req;
    req.url = "http://api.test/x";
    return c.send(req);
  };
  status = 501;  // counts as a failure for the breaker
  EXPECT_EQ(get()->status, 501);
  status = 500;
  EXPECT_EQ(get()->status, 500);
  auto open = get();
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().is(errBreakerOpen()));
  EXPECT_EQ(fake->count(), 2u);
  clock->advance(10s);
  status = 200;
  EXPECT_EQ(get()->status, 200);  // the trial closes it
  status = 500;
  EXPECT_EQ(get()->status, 500);
  EXPECT_EQ(fake->count(), 4u);
  // The 500 before this is the first failure counted since the trial; had the success not reset
  // the count, the breaker would be open here.
  EXPECT_TRUE(get());  // one failure is below the threshold
}

TEST(Outbound, LimiterGrantsRatePerSecondAndRefusesLongWaits) {
  auto clock = std::make_shared<DelayClock>();
  auto fake = std::make_shared<FakeTransport>([](Request&) -> Result<Response> { return answer(200); });
  Client base{fake, nullptr};
  // The 90 s time-out must stay above DelayClock's one-minute cut, or attempt timers would end at
  // once and appear among the delays. At 2 per second two calls pass freely and the third waits 1
  // s.
  Client c = Outbound(&base, Policy{.timeout = 90s, .rate = 2, .clock = clock});
  auto get = [&] {
    Request req;
    req.url = "http://api.test/x";
    return c.send(req);
  };
  EXPECT_TRUE(get());
  EXPECT_TRUE(get());
  EXPECT_TRUE(clock->taken().empty());
  EXPECT_TRUE(get());  // waits for the next period
  ASSERT_EQ(clock->taken().size(), 1u);
  EXPECT_EQ(clock->taken()[0], 1s);

  auto fixed = std::make_shared<FakeClock>();
  // The next slot is a second away but the time-out is 500 ms, so the second call is refused
  // straight away. Nothing advances this clock, so a client that waited would hang the test.
  Client tight = Outbound(&base, Policy{.timeout = 500ms, .rate = 1, .clock = fixed});
  Request a;
  a.url = "http://api.test/x";
  EXPECT_TRUE(tight.send(a));
  Request b;
  b.url = "http://api.test/x";
  auto refused = tight.send(b);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errRateLimitExceeded()));
}

// Each hop resolves Location against the URL that sent it: ../c?x=2 from /a/b gives /c?x=2 without
// the old query, and //sub.files.test/e keeps https. A URL resolved wrongly would run into the
// 404.
TEST(Client, FollowsRedirectsHopByHop) {
  auto fake = std::make_shared<FakeTransport>([](Request& r) -> Result<Response> {
    if (r.url == "http://api.test/a/b?q=1") return answer(302, {{"Location", "../c?x=2"}});
    if (r.url == "http://api.test/c?x=2") return answer(307, {{"Location", "https://files.test/d"}});
    if (r.url == "https://files.test/d") return answer(308, {{"Location", "//sub.files.test/e"}});
    if (r.url == "https://sub.files.test/e") return answer(200);
    return answer(404);
  });
  Client base{fake, nullptr};
  Client c = Outbound(&base, Policy{.retries = 2});
  Request req;
  req.method = "POST";
  req.url = "http://api.test/a/b?q=1";
  req.body = "{}";
  req.header.set("Authorization", "Bearer k");
  req.header.set("Content-Type", "application/json");
  auto r = c.send(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(fake->seen.size(), 4u);
  EXPECT_EQ(fake->seen[1].method, "GET");  // a 302 turns the POST into a GET without a body
  EXPECT_EQ(fake->seen[1].body, "");
  EXPECT_FALSE(fake->seen[1].header.has("Content-Type"));
  EXPECT_TRUE(fake->seen[1].header.has("Authorization"));
  // 307 keeps the method, which the earlier 302 had already made GET.
  EXPECT_EQ(fake->seen[2].method, "GET");
  EXPECT_FALSE(fake->seen[2].header.has("Authorization"));  // another host
  EXPECT_EQ(fake->seen[3].url, "https://sub.files.test/e");

  // A client that does not follow gets the redirect itself.
  Client noFollow{fake, [](const Request&, const std::vector<Request>&) { return Status(fail(errUseLastResponse())); }};
  Client calls = Outbound(&noFollow, Policy{.retries = 2});
  Request out;
  out.url = "http://api.test/a/b?q=1";
  auto redirect = calls.send(out);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header.get("Location"), "../c?x=2");

  // Go's limit of ten.
  auto loop = std::make_shared<FakeTransport>([](Request&) -> Result<Response> {
    return answer(302, {{"Location", "/again"}});
  });
  Client looping{loop, nullptr};
  Request l;
  l.url = "http://api.test/start";
  auto stopped = looping.send(l);
  ASSERT_FALSE(stopped);
  // The error names the URL that was about to be requested, not the first one.
  EXPECT_EQ(stopped.error().what(), "Get \"http://api.test/again\": stopped after 10 redirects");
  // Ten requests in all: /start and nine times /again.
  EXPECT_EQ(loop->seen.size(), 10u);
}

// Over the real transport: a redirect on the same server comes back to the
// client, which follows it through its own chain, or hands it back.
TEST(Client, RealTransportLeavesRedirectsToTheClient) {
  auto server = emulator::Server::start({});
  ASSERT_TRUE(server);
  (*server)->route("GET", "/outputs/model", [](const emulator::Request&) -> std::optional<emulator::Reply> {
    emulator::Reply r;
    r.status = 302;
    r.body = "";
    r.headers.push_back({"Location", "/signed/model?sig=abc"});
    return r;
  });
  (*server)->route("GET", "/signed/model", [](const emulator::Request&) -> std::optional<emulator::Reply> {
    emulator::Reply r;
    r.contentType = "application/octet-stream";
    r.body = "weights";
    return r;
  });
  // A null base leaves the choice of transport to Outbound, here the real one.
  Client follows = Outbound(nullptr, 0s, 2, 0, 0s, 0);
  Request req;
  req.url = (*server)->baseURL() + "/outputs/model";
  auto r = follows.send(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(*readAll(*r->body), "weights");
  EXPECT_EQ((*server)->journal().size(), 2u);

  Client base{nullptr, [](const Request&, const std::vector<Request>&) { return Status(fail(errUseLastResponse())); }};
  Client calls = Outbound(&base, 330s, 2, 0, 0s, 0);
  Request again;
  again.url = (*server)->baseURL() + "/outputs/model";
  auto redirect = calls.send(again);
  ASSERT_TRUE(redirect) << redirect.error().what();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header.get("Location"), "/signed/model?sig=abc");
  // The journal keeps growing over both clients: 2 + 1.
  EXPECT_EQ((*server)->journal().size(), 3u);
}

}  // namespace
}  // namespace kelvo::netx
