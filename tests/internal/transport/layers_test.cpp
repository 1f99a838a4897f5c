#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/detached.h"
#include "internal/transport/transport.h"
#include "tests/internal/transport/testserver.h"

namespace kelvo::transport {
namespace {

using testing::Conn;
using testing::ServerRequest;
using testing::TestServer;

// Counts write calls, to hold the request log to one write per request.
class CountingWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    ++writes;
    std::lock_guard lk(mu);
    text.append(data);
    return {};
  }
  std::atomic<int> writes{0};
  std::mutex mu;
  std::string text;
};

// An in-memory round tripper: answers from a function, records requests.
class FakeTransport final : public RoundTripper {
 public:
  explicit FakeTransport(std::function<Result<Response>(Request&)> f) : f_(std::move(f)) {}
  Result<Response> roundTrip(Request& req) override {
    seen.push_back(req);
    return f_(req);
  }
  std::vector<Request> seen;

 private:
  std::function<Result<Response>(Request&)> f_;
};

Response answer(int status, std::string body, std::string contentType = "") {
  Response r;
  r.status = status;
  if (!contentType.empty()) r.header.set("Content-Type", contentType);
  r.body = stringBody(std::move(body));
  return r;
}

TEST(Auth, AddsTokenAndAgentUnlessPresent) {
  auto fake = std::make_shared<FakeTransport>([](Request&) -> Result<Response> { return answer(200, ""); });
  auto rt = withAuth(fake, "k-secret", "kelvo/0.1.38");
  Request a;
  a.url = "http://h/x";
  ASSERT_TRUE(rt->roundTrip(a));
  Request b;
  b.url = "http://h/x";
  b.header.set("Authorization", "Basic other");
  b.header.set("User-Agent", "custom");
  ASSERT_TRUE(rt->roundTrip(b));
  ASSERT_EQ(fake->seen.size(), 2u);
  EXPECT_EQ(fake->seen[0].header.get("Authorization"), "Bearer k-secret");
  EXPECT_EQ(fake->seen[0].header.get("User-Agent"), "kelvo/0.1.38");
  EXPECT_EQ(fake->seen[1].header.get("Authorization"), "Basic other");
  EXPECT_EQ(fake->seen[1].header.get("User-Agent"), "custom");

  Request c;
  c.url = "http://h/x";
  ASSERT_TRUE(withAuth(fake, "", "kelvo/1")->roundTrip(c));
  EXPECT_FALSE(fake->seen[2].header.has("Authorization"));
}

TEST(RequestLog, OneLinePerRequestWithoutQueryOrCredentials) {
  auto out = std::make_shared<CountingWriter>();
  auto fake = std::make_shared<FakeTransport>([](Request& r) -> Result<Response> {
    if (r.url.find("/fail") != std::string::npos) return fail(newError("dial tcp: refused"));
    if (r.url.find("/missing") != std::string::npos) return answer(404, "");
    if (r.url.find("/odd") != std::string::npos) return answer(599, "");
    return answer(200, "");
  });
  auto rt = withRequestLog(withAuth(fake, "k-secret", "kelvo/1"), out);
  struct Case {
    std::string method, url, line;
  };
  std::vector<Case> cases = {
      {"GET", "https://api.example/apis/kelvo.dev/v1/namespaces/p/jobs?labelSelector=a%3Db&limit=5",
       "GET https://api.example/apis/kelvo.dev/v1/namespaces/p/jobs 200 OK\n"},
      {"POST", "https://api.example/fail?sig=abc", "POST https://api.example/fail error\n"},
      {"DELETE", "https://api.example/missing", "DELETE https://api.example/missing 404 Not Found\n"},
      {"GET", "https://user:pw@api.example/odd#frag", "GET https://user:xxxxx@api.example/odd 599 \n"},
  };
  std::string want;
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    (void)rt->roundTrip(r);
    want += c.line;
  }
  EXPECT_EQ(out->text, want);
  EXPECT_EQ(out->writes.load(), 4);
  EXPECT_EQ(out->text.find("k-secret"), std::string::npos);
}

TEST(ContextBinding, RunContextEndsRequestsAndBodies) {
  TestServer srv([](const ServerRequest& r, Conn& c) {
    if (r.path == "/stream") {
      c.startChunked(200);
      c.chunk("line\n");
      c.waitClosed();
      return;
    }
    c.respond(200, "ok");
  });
  auto [run, cancelRun] = withCancelCause(Context::background());
  std::optional<Context> slot = run;
  auto rt = withContextBinding(newCurlTransport(), [&] { return slot; });

  Request req;
  req.url = srv.url() + "/stream";
  auto resp = rt->roundTrip(req);
  ASSERT_TRUE(resp) << resp.error().what();
  auto line = readLine(*resp->body);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "line");

  const Error interrupted = newError("interrupted");
  // Ends the run once the read below waits for bytes that never come.
  std::thread t([&, cancelRun = cancelRun, reader = testsupport::threadId()] {
    EXPECT_TRUE(testsupport::waitUntilBlockedIn(reader, testsupport::kPollCall));
    cancelRun(interrupted);
  });
  char buf[16];
  auto n = resp->body->read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(interrupted)) << n.error().what();

  // Every request after the end fails with the cause, without a connection.
  Request later;
  later.url = srv.url() + "/plain";
  auto before = srv.requestCount();
  auto r2 = rt->roundTrip(later);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(interrupted));
  EXPECT_EQ(srv.requestCount(), before);

  // A detached request (clean-up after the interrupt) still goes out, bound
  // only by its own limits.
  Request cleanup;
  cleanup.url = srv.url() + "/plain";
  cleanup.ctx = withoutCancel(run);
  auto rd = rt->roundTrip(cleanup);
  ASSERT_TRUE(rd) << rd.error().what();
  EXPECT_EQ(*readAll(*rd->body), "ok");
  EXPECT_TRUE(isDetached(cleanup.ctx));
  EXPECT_FALSE(cleanup.ctx.done());

  // Without a run context the request passes unbound.
  slot.reset();
  auto r3 = rt->roundTrip(later);
  ASSERT_TRUE(r3) << r3.error().what();
  EXPECT_EQ(*readAll(*r3->body), "ok");
}

TEST(ContextBinding, ReleasingTheBodyUnregisters) {
  auto fake = std::make_shared<FakeTransport>([](Request& r) -> Result<Response> {
    auto resp = answer(200, "x");
    // Keep the request's context to look at it after the body is gone.
    resp.header.set("X", "y");
    static std::optional<Context> last;
    last = r.ctx;
    return resp;
  });
  auto [run, cancelRun] = withCancel(Context::background());
  Context runCtx = run;
  auto rt = withContextBinding(fake, [&] { return std::optional<Context>(runCtx); });
  Request req;
  req.url = "http://h/x";
  {
    auto resp = rt->roundTrip(req);
    ASSERT_TRUE(resp);
    EXPECT_FALSE(fake->seen.back().ctx.done());
  }
  // The body is dropped: the binding's own context ends, the run goes on.
  EXPECT_TRUE(fake->seen.back().ctx.done());
  EXPECT_FALSE(runCtx.done());
  cancelRun();
}

TEST(FailureObserver, SeesFailedJSONAnswersAndPassesTheBytesOn) {
  std::string big(2 * 1024 * 1024, 'x');
  auto fake = std::make_shared<FakeTransport>([&](Request& r) -> Result<Response> {
    if (r.url.ends_with("/json")) return answer(404, "{\"message\":\"not found\"}", "application/json; charset=utf-8");
    if (r.url.ends_with("/html")) return answer(500, "<html>oops</html>", "text/html");
    if (r.url.ends_with("/ok")) return answer(200, "{}", "application/json");
    return answer(500, big, "application/json");
  });
  std::vector<std::string> seen;
  auto rt = withFailureObserver(fake, [&](const Response& resp, std::string_view body) {
    seen.push_back(std::to_string(resp.status) + ":" + std::string(body.substr(0, 30)));
  });
  for (std::string path : {"/json", "/html", "/ok", "/big"}) {
    Request req;
    req.url = "http://h" + path;
    auto resp = rt->roundTrip(req);
    ASSERT_TRUE(resp);
    auto body = readAll(*resp->body);
    ASSERT_TRUE(body);
    if (path == "/json") {
      EXPECT_EQ(*body, "{\"message\":\"not found\"}");
    } else if (path == "/html") {
      EXPECT_EQ(*body, "<html>oops</html>");
    } else if (path == "/big") {
      EXPECT_EQ(body->size(), 1024u * 1024u);
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "404:{\"message\":\"not found\"}");
  EXPECT_EQ(seen[1].substr(0, 5), "500:x");
}

TEST(TokenBucket, BurstThenRefillOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(50, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bucket.wait(Context::background()));
  EXPECT_EQ(clock->pending(), 0u);

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(bucket.wait(Context::background()));
    done = true;
  });
  ASSERT_TRUE(clock->waitForPending(1));
  EXPECT_FALSE(done.load());
  clock->advance(std::chrono::milliseconds(20));
  waiter.join();
  EXPECT_TRUE(done.load());

  // After a second of quiet, 50 more pass at once.
  clock->advance(std::chrono::seconds(1));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bucket.wait(Context::background()));
  EXPECT_EQ(clock->pending(), 0u);
}

TEST(TokenBucket, WaitEndsWithTheContext) {
  auto clock = std::make_shared<FakeClock>();
  TokenBucket bucket(50, 1, clock);
  ASSERT_TRUE(bucket.wait(Context::background()));
  auto [ctx, cancel] = withCancel(Context::background());
  Status result;
  std::thread waiter([&, c = ctx] { result = bucket.wait(c); });
  ASSERT_TRUE(clock->waitForPending(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(canceledError()));
}

TEST(RateLimit, WaitsBeforeEachRequest) {
  auto clock = std::make_shared<FakeClock>();
  auto fake = std::make_shared<FakeTransport>([](Request&) -> Result<Response> { return answer(200, ""); });
  auto rt = withRateLimit(fake, std::make_shared<TokenBucket>(50.0f, 2, clock));
  Request req;
  req.url = "http://h/x";
  ASSERT_TRUE(rt->roundTrip(req));
  ASSERT_TRUE(rt->roundTrip(req));
  std::thread third([&] {
    Request r;
    r.url = "http://h/y";
    EXPECT_TRUE(rt->roundTrip(r));
  });
  ASSERT_TRUE(clock->waitForPending(1));
  EXPECT_EQ(fake->seen.size(), 2u);
  clock->advance(std::chrono::milliseconds(20));
  third.join();
  EXPECT_EQ(fake->seen.size(), 3u);
}

TEST(StatusText, GoPhrases) {
  EXPECT_EQ(statusText(200), "OK");
  EXPECT_EQ(statusText(402), "Payment Required");
  EXPECT_EQ(statusText(502), "Bad Gateway");
  EXPECT_EQ(statusText(599), "");
}

}  // namespace
}  // namespace kelvo::transport
