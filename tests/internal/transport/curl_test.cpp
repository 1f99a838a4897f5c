#include <kelvo/sockets.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/transport/transport.h"
#include "tests/internal/transport/testserver.h"

namespace kelvo::transport {
namespace {

using testing::Conn;
using testing::ServerRequest;
using testing::TestServer;

Request get(const std::string& url, Context ctx = Context::background()) {
  Request r;
  r.method = "GET";
  r.url = url;
  r.ctx = std::move(ctx);
  return r;
}

std::string bodyOf(Response& r) {
  auto all = readAll(*r.body);
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().what());
  return all ? *all : "";
}

TEST(CurlTransport, GetReturnsStatusHeadersAndBody) {
  TestServer srv([](const ServerRequest& r, Conn& c) {
    c.respond(200, "hello " + r.path, {{"Content-Type", "text/plain"}, {"X-Two", "a"}, {"X-Two", "b"}});
  });
  auto rt = newCurlTransport();
  auto req = get(srv.url() + "/some/path?x=1");
  req.header.set("X-Custom", "yes");
  auto resp = rt->roundTrip(req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.get("content-type"), "text/plain");
  EXPECT_EQ(resp->header.get("X-Two"), "a");
  EXPECT_EQ(bodyOf(*resp), "hello /some/path");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header.get("X-Custom"), "yes");
  // libcurl's own defaults must not leak into our requests.
  EXPECT_FALSE(seen[0].header.has("Accept"));
  EXPECT_FALSE(seen[0].header.has("Content-Type"));
}

TEST(CurlTransport, MethodsAndBodies) {
  TestServer srv([](const ServerRequest& r, Conn& c) { c.respond(200, r.method + ":" + r.body); });
  auto rt = newCurlTransport();
  struct Case {
    std::string method, body;
    bool streamed;
    std::int64_t length;
  };
  for (const Case& tc : std::vector<Case>{{"POST", "{\"a\":1}", false, -1},
                                          {"PUT", "data", false, -1},
                                          {"PATCH", "", false, -1},
                                          {"DELETE", "", false, -1},
                                          {"DELETE", "{\"gracePeriodSeconds\":0}", false, -1},
                                          {"POST", "streamed body", true, -1},
                                          {"PUT", "sized body", true, 10}}) {
    Request req = get(srv.url() + "/x");
    req.method = tc.method;
    if (tc.streamed) {
      req.bodyReader = stringBody(tc.body);
      req.contentLength = tc.length;
    } else {
      req.body = tc.body;
    }
    auto resp = rt->roundTrip(req);
    ASSERT_TRUE(resp) << resp.error().what();
    EXPECT_EQ(bodyOf(*resp), tc.method + ":" + tc.body) << tc.method;
  }
  auto seen = srv.requests();
  EXPECT_EQ(seen[5].header.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[6].header.get("Content-Length"), "10");
  EXPECT_EQ(seen[2].header.get("Content-Length"), "0");
}

TEST(CurlTransport, BodyStreamsAsItArrives) {
  std::promise<void> firstRead;
  auto firstReadDone = firstRead.get_future().share();
  TestServer srv([&](const ServerRequest&, Conn& c) {
    c.startChunked(200, {{"Content-Type", "application/json"}});
    c.chunk("{\"type\":\"ADDED\"}\n");
    // The second event goes out only after the client has read the first, so
    // a client that waits for the whole body never sees the first.
    if (firstReadDone.wait_for(std::chrono::seconds(20)) != std::future_status::ready) c.chunk("late\n");
    c.chunk("{\"type\":\"DELETED\"}\n");
    c.endChunks();
  });
  auto rt = newCurlTransport();
  auto req = get(srv.url() + "/watch");
  auto resp = rt->roundTrip(req);
  ASSERT_TRUE(resp) << resp.error().what();
  auto line = readLine(*resp->body);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "{\"type\":\"ADDED\"}");
  firstRead.set_value();
  line = readLine(*resp->body);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "{\"type\":\"DELETED\"}");
  line = readLine(*resp->body);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->eof);
}

TEST(CurlTransport, LargeBodyThroughASmallBuffer) {
  std::string big(5 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  TestServer srv([&](const ServerRequest&, Conn& c) { c.respond(200, big); });
  CurlOptions o;
  o.bufferLimit = 64 * 1024;
  auto rt = newCurlTransport(o);
  auto req = get(srv.url() + "/big");
  auto resp = rt->roundTrip(req);
  ASSERT_TRUE(resp) << resp.error().what();
  EXPECT_TRUE(bodyOf(*resp) == big);
}

TEST(CurlTransport, ReadsOfAnySizeKeepTheBytesInOrder) {
  // Large reads take the bytes straight into the reader's buffer, small ones
  // leave the rest buffered (and pause the transfer at the limit, or after
  // the first piece when the answer is longer than the limit); mixed,
  // neither may lose, repeat or reorder a byte.
  std::string big(3 * 1024 * 1024 + 5, 'x');
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  TestServer srv([&](const ServerRequest&, Conn& c) { c.respond(200, big); });
  for (std::size_t limit : {std::size_t{4096}, std::size_t{1} << 20, big.size() - 1, big.size()}) {
    CurlOptions o;
    o.bufferLimit = limit;
    auto rt = newCurlTransport(o);
    auto req = get(srv.url() + "/big");
    auto resp = rt->roundTrip(req);
    ASSERT_TRUE(resp) << resp.error().what();
    std::string got;
    std::vector<char> buf(1 << 20);
    const std::size_t sizes[] = {1 << 20, 7, 100000, 1, 65536, 3};
    for (std::size_t i = 0;; i++) {
      auto n = resp->body->read(buf.data(), sizes[i % std::size(sizes)]);
      ASSERT_TRUE(n) << n.error().what();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_TRUE(got == big) << "limit " << limit << ": " << got.size() << " bytes of " << big.size();
  }
}

TEST(CurlTransport, CancellationMidBodyEndsTheReadWithTheCause) {
  TestServer srv([](const ServerRequest&, Conn& c) {
    c.startChunked(200);
    c.chunk("first\n");
    c.waitClosed();
  });
  auto rt = newCurlTransport();
  auto [ctx, cancel] = withCancelCause(Context::background());
  auto req = get(srv.url() + "/hang", ctx);
  auto resp = rt->roundTrip(req);
  ASSERT_TRUE(resp) << resp.error().what();
  auto line = readLine(*resp->body);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "first");
  const Error interrupted = newError("interrupted");
  // Cancels once the read below waits for bytes that never come.
  std::thread canceller([&, cancel = cancel, reader = testsupport::threadId()] {
    EXPECT_TRUE(testsupport::waitUntilBlockedIn(reader, testsupport::kPollCall));
    cancel(interrupted);
  });
  char buf[64];
  auto n = resp->body->read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(interrupted)) << n.error().what();
  // Later reads fail the same way.
  n = resp->body->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(interrupted));
}

TEST(CurlTransport, CancellationWhileWaitingForHeaders) {
  TestServer srv([](const ServerRequest&, Conn& c) { c.waitClosed(); });
  auto rt = newCurlTransport();
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels once the server holds the request and the client waits for
  // the answer's head.
  std::thread canceller([&, cancel = cancel, waiter = testsupport::threadId()] {
    EXPECT_TRUE(testsupport::waitUntil([&] { return srv.requestCount() == 1; }));
    EXPECT_TRUE(testsupport::waitUntilBlockedIn(waiter, testsupport::kPollCall));
    cancel();
  });
  auto req = get(srv.url() + "/hang", ctx);
  auto resp = rt->roundTrip(req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(canceledError()));
  auto wrapped = send(*rt, req);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().what(), "Get \"" + srv.url() + "/hang\": context canceled");
}

TEST(CurlTransport, OptionalLimitsOnWaitingAndOnDialling) {
  TestServer srv([](const ServerRequest&, Conn& c) { c.waitClosed(); });
  struct Case {
    const char* name;
    CurlOptions options;
    std::string want;
  } cases[] = {
      {"the answer's headers", CurlOptions{.responseHeaderTimeout = std::chrono::milliseconds(200)},
       "net/http: timeout awaiting response headers"},
      {"the whole exchange", CurlOptions{.timeout = std::chrono::milliseconds(200)}, ""},
  };
  for (auto& c : cases) {
    auto req = get(srv.url() + "/hang");
    auto resp = newCurlTransport(std::move(c.options))->roundTrip(req);
    ASSERT_FALSE(resp) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(resp.error().what(), c.want) << c.name;
    }
    // The request was on its way: not a failure to dial.
    EXPECT_FALSE(resp.error().is(errDial())) << c.name << ": " << resp.error().what();
  }

  std::vector<DialTarget> seen;
  const Error refused = newError("dial tcp: not this address");
  CurlOptions guarded;
  guarded.dialGuard = [&](const DialTarget& t) -> Status {
    seen.push_back(t);
    return fail(refused);
  };
  auto req = get(srv.url() + "/never");
  auto resp = newCurlTransport(std::move(guarded))->roundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().what(), "dial tcp: not this address");
  EXPECT_TRUE(resp.error().is(refused));
  EXPECT_TRUE(resp.error().is(errDial()));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].tcp);
  EXPECT_EQ(seen[0].ip, "127.0.0.1");
  EXPECT_EQ(std::to_string(seen[0].port), srv.url().substr(srv.url().rfind(':') + 1));
}

TEST(CurlTransport, FailuresReadLikeGo) {
  int freePort;
  {
    TestServer probe([](const ServerRequest&, Conn&) {});
    freePort = probe.port();
  }
  auto rt = newCurlTransport();
  auto req = get("http://127.0.0.1:" + std::to_string(freePort) + "/x");
  auto r = send(*rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Get \"http://127.0.0.1:" + std::to_string(freePort) +
                                  "/x\": dial tcp 127.0.0.1:" + std::to_string(freePort) +
                                  ": connect: connection refused");

  // The query stays out of the error: presigned URLs carry secrets there.
  req = get("http://127.0.0.1:" + std::to_string(freePort) + "/upload?X-Signature=secret");
  req.method = "PUT";
  r = send(*rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what().find("secret"), std::string::npos) << r.error().what();
  EXPECT_EQ(r.error().what().rfind("Put \"http://127.0.0.1:" + std::to_string(freePort) + "/upload\": dial tcp", 0), 0u);

  TestServer closer([](const ServerRequest&, Conn& c) { c.close(); });
  req = get(closer.url() + "/jobs");
  req.method = "POST";
  req.body = "{}";
  r = send(*rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Post \"" + closer.url() + "/jobs\": EOF");

  TestServer shortBody([](const ServerRequest&, Conn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    c.close();
  });
  req = get(shortBody.url() + "/x");
  r = rt->roundTrip(req);
  ASSERT_TRUE(r) << r.error().what();
  auto all = readAll(*r->body);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().what(), "unexpected EOF");

  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x"}) {
    req = get(url);
    r = rt->roundTrip(req);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().what().find("unsupported protocol scheme"), std::string::npos) << r.error().what();
  }
}

TEST(CurlTransport, HeaderFieldsThatCannotBeSentAreRefusedBeforeSending) {
  TestServer srv([](const ServerRequest&, Conn& c) { c.respond(200, "ok"); });
  auto rt = newCurlTransport();
  struct Case {
    std::string name, value, error;  // error "" : sent
  } cases[] = {
      {"Authorization", "Bearer k-1\r\nX-Injected: yes", "net/http: invalid header field value for \"Authorization\""},
      {"Idempotency-Key", "run-1\nX-Injected: yes", "net/http: invalid header field value for \"Idempotency-Key\""},
      {"Idempotency-Key", "run-1\rX-Injected: yes", "net/http: invalid header field value for \"Idempotency-Key\""},
      {"Authorization", std::string("Bearer k\0-1", 11), "net/http: invalid header field value for \"Authorization\""},
      {"X-Other", "a\x7f", "net/http: invalid header field value for \"X-Other\""},
      {"X-Other", "a\x1b[2J", "net/http: invalid header field value for \"X-Other\""},
      {"Bad Name", "v", "net/http: invalid header field name \"Bad Name\""},
      {"X-Evil\r\nHost", "v", "net/http: invalid header field name \"X-Evil\\r\\nHost\""},
      {"", "v", "net/http: invalid header field name \"\""},
      // A tab, and bytes above ASCII, are field content.
      {"X-Other", "a\tb", ""},
      {"X-Other", "caf\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto before = srv.requestCount();
    auto req = get(srv.url() + "/x?q=1");
    req.header.set(c.name, c.value);
    auto r = send(*rt, req);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().what();
      EXPECT_EQ(srv.requests().back().header.get(c.name), c.value);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), "Get \"" + srv.url() + "/x\": " + c.error);
    EXPECT_TRUE(r.error().is(errNotSent()));
    EXPECT_EQ(srv.requestCount(), before) << c.name;
  }
}

TEST(CurlTransport, AStalledTLSHandshakeEndsAtTheLimit) {
  EXPECT_EQ(CurlOptions{}.tlsHandshakeTimeout, std::chrono::seconds(10));  // as client-go's transport
  // A listening socket whose connections are never read: the TCP handshake
  // completes, the TLS one never does.
  int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api";

  CurlOptions o;
  o.tlsHandshakeTimeout = testsupport::scaled(std::chrono::milliseconds(300));
  auto rt = newCurlTransport(o);
  auto req = get(url);
  auto r = send(*rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Get \"" + url + "\": net/http: TLS handshake timeout");
  sockets::close(fd);

  // The limit is the handshake's only: a server slow to answer after it is
  // waited for.
  testing::TempDir dir;
  auto files = testing::makeTestCertificate(dir.path());
  TestServer slow(
      [limit = o.tlsHandshakeTimeout](const ServerRequest&, Conn& c) {
        // An answer well after the handshake's limit has passed.
        std::this_thread::sleep_for(3 * limit);
        c.respond(200, "late");
      },
      &files);
  o.caFile = files.certFile;
  auto tls = newCurlTransport(o);  // goes before the server does
  req = get(slow.url() + "/x");
  auto late = tls->roundTrip(req);
  ASSERT_TRUE(late) << late.error().what();
  EXPECT_EQ(bodyOf(*late), "late");
}

TEST(CurlTransport, AMissingHTTPLibraryFailsEveryRequestSayingSo) {
  CurlOptions o;
  o.library = "libkelvo-absent-curl.so.4";
  auto rt = newCurlTransport(o);  // nothing is loaded yet
  for (int i = 0; i < 2; ++i) {
    auto req = get("http://127.0.0.1:1/x");
    auto r = send(*rt, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(),
              "Get \"http://127.0.0.1:1/x\": the HTTP library is not available: libkelvo-absent-curl.so.4: "
              "cannot open shared object file: No such file or directory");
    EXPECT_TRUE(r.error().is(errNotSent()));
  }
}

TEST(CurlTransport, RedirectsStayWithinTheOrigin) {
  TestServer other([](const ServerRequest&, Conn& c) { c.respond(200, "elsewhere"); });
  TestServer srv([&](const ServerRequest& r, Conn& c) {
    if (r.path == "/same") {
      c.respond(302, "", {{"Location", "/target"}});
    } else if (r.path == "/target") {
      c.respond(200, r.method + " " + r.header.get("Authorization") + " " + r.body);
    } else if (r.path == "/post") {
      c.respond(303, "", {{"Location", "/target"}});
    } else if (r.path == "/keep") {
      c.respond(307, "", {{"Location", "/target"}});
    } else if (r.path == "/away") {
      c.respond(302, "moved", {{"Location", other.url() + "/steal"}});
    } else if (r.path == "/loop") {
      c.respond(302, "", {{"Location", "/loop"}});
    } else {
      c.respond(404, "");
    }
  });
  auto rt = newCurlTransport();

  auto req = get(srv.url() + "/same");
  req.header.set("Authorization", "Bearer t");
  auto r = rt->roundTrip(req);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, srv.url() + "/target");
  EXPECT_EQ(bodyOf(*r), "GET Bearer t ");

  req = get(srv.url() + "/post");
  req.method = "POST";
  req.body = "x";
  r = rt->roundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(bodyOf(*r), "GET  ");

  req = get(srv.url() + "/keep");
  req.method = "POST";
  req.body = "kept";
  r = rt->roundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(bodyOf(*r), "POST  kept");

  // Another origin: the redirect itself is the answer, and the token never
  // travels there.
  req = get(srv.url() + "/away");
  req.header.set("Authorization", "Bearer t");
  r = rt->roundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(bodyOf(*r), "moved");
  EXPECT_EQ(other.requestCount(), 0u);

  req = get(srv.url() + "/loop");
  auto before = srv.requestCount();
  auto loop = send(*rt, req);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().what(), "Get \"" + srv.url() + "/loop\": stopped after 10 redirects");
  EXPECT_EQ(srv.requestCount() - before, 10u);
}

TEST(CurlTransport, ConnectionsAreReused) {
  TestServer srv([](const ServerRequest&, Conn& c) { c.respond(200, "ok"); });
  auto rt = newCurlTransport();
  for (int i = 0; i < 5; ++i) {
    auto req = get(srv.url() + "/x");
    auto r = rt->roundTrip(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(bodyOf(*r), "ok");
  }
  EXPECT_EQ(srv.connections(), 1);
}

TEST(CurlTransport, ConcurrentRequestsShareOneTransport) {
  TestServer srv([](const ServerRequest& r, Conn& c) {
    c.startChunked(200);
    c.chunk(r.path);
    c.chunk("|end");
    c.endChunks();
  });
  auto rt = newCurlTransport();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto req = get(srv.url() + path);
        auto r = rt->roundTrip(req);
        if (!r) continue;
        auto body = readAll(*r->body);
        if (body && *body == path + "|end") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(CurlTransport, HttpsWithTheCAFromSSL_CERT_FILEOrSSL_CERT_DIR) {
  testing::TempDir dir;
  auto files = testing::makeTestCertificate(dir.path());
  TestServer srv([](const ServerRequest& r, Conn& c) { c.respond(200, "secure " + r.path); }, &files);
  ASSERT_EQ(srv.url().rfind("https://", 0), 0u);

  std::optional<std::string> old = getEnv("SSL_CERT_FILE");
  unsetEnv("SSL_CERT_FILE");
  {
    auto rt = newCurlTransport();
    auto req = get(srv.url() + "/a");
    auto r = send(*rt, req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().what().find("tls: failed to verify certificate"), std::string::npos) << r.error().what();
  }
  setEnv("SSL_CERT_FILE", files.certFile);
  {
    auto rt = newCurlTransport();
    auto req = get(srv.url() + "/a");
    auto r = rt->roundTrip(req);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(bodyOf(*r), "secure /a");
    req = get("https://localhost:" + std::to_string(srv.port()) + "/b");
    auto byName = rt->roundTrip(req);
    ASSERT_TRUE(byName) << byName.error().what();
    EXPECT_EQ(bodyOf(*byName), "secure /b");
  }
  // A hashed certificate directory through SSL_CERT_DIR.
  unsetEnv("SSL_CERT_FILE");
  std::string certDir = dir.path() + "/certs";
  std::string rehash = "mkdir -p " + certDir + " && cp " + files.certFile + " " + certDir +
                       "/test.pem && openssl rehash " + certDir + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(rehash.c_str()), 0);
  std::optional<std::string> oldDir = getEnv("SSL_CERT_DIR");
  setEnv("SSL_CERT_DIR", certDir);
  {
    auto rt = newCurlTransport();
    auto req = get(srv.url() + "/c");
    auto r = rt->roundTrip(req);
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(bodyOf(*r), "secure /c");
  }
  if (oldDir) {
    setEnv("SSL_CERT_DIR", *oldDir);
  } else {
    unsetEnv("SSL_CERT_DIR");
  }
  if (old) {
    setEnv("SSL_CERT_FILE", *old);
  } else {
    unsetEnv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace kelvo::transport
