/*
 * Sends requests from HTTPAPI to an emulator server over HTTP and checks what arrived in the
 * server's journal. This covers the headers and URL, whose credential wins, the limit on bodies,
 * retries and redirects. Faults and routes are registered before the call they affect, and the
 * journal is cleared between steps so that its counts and indexes refer to the latest one.
 */
#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/mcp/api.h"
#include "tests/platform/emulator.h"

namespace kelvo::mcp {
namespace {

// Each of the two keys belongs to its own principal, so the journal shows which credential the
// server accepted.
struct Platform {
  std::unique_ptr<emulator::Server> server;
  Platform() {
    emulator::Options o;
    o.tokens = {{"server-key", "server"}, {"caller-key", "caller"}};
    auto s = emulator::Server::start(o);
    EXPECT_TRUE(s) << s.error().what();
    server = std::move(*s);
  }
  HTTPAPI api(std::string suffix = "") const {
    HTTPAPI a;
    a.BaseURL = server->baseURL() + suffix;
    a.Token = "server-key";
    a.UserAgent = "kelvo/9.9.9";
    return a;
  }
};

Request get(std::string path) {
  Request r;
  r.Path = std::move(path);
  return r;
}

TEST(HTTPAPI, RequestHeadersAndURL) {
  Platform p;
  HTTPAPI a = p.api("//");
  Request r = get("/apis/kelvo.dev/v1");
  r.Query["b"] = {"2 3"};
  r.Query["a"] = {"1", "&"};
  auto got = a.Do({}, r);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->Status, 200);
  auto j = p.server->journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].path, "/apis/kelvo.dev/v1");  // one slash after the trimmed base
  // Names are sorted, while the values under one name keep their order: a gives 1 and then "&",
  // written %26 so that it does not split the query.
  EXPECT_EQ(j[0].query, "a=1&a=%26&b=2+3");
  EXPECT_EQ(j[0].header("Accept"), "application/json");
  EXPECT_EQ(j[0].header("Content-Type"), "");
  EXPECT_EQ(j[0].header("User-Agent"), "kelvo/9.9.9");
  EXPECT_EQ(j[0].header("Kelvo-Org"), "");
  EXPECT_EQ(j[0].principal, "server");

  // A caller's credential replaces the server's key and a given
  // Authorization; the caller's organisation goes along unless the request
  // names one; a body is JSON unless it says otherwise.
  p.server->clearJournal();
  CallContext c = WithOrg(WithCredential({}, "Bearer caller-key"), "org-ctx");
  Request post;
  post.Method = "POST";
  post.Path = "/apis/kelvo.dev/v1/namespaces/p/jobs";
  post.Body = "";
  // Set to the server's key so that the check for the principal "caller" fails if this header or
  // the token were sent instead of the caller's credential.
  post.Header.set("Authorization", "Bearer server-key");
  ASSERT_TRUE(a.Do(c, post));
  Request own = get("/apis/kelvo.dev/v1");
  own.Header.set("Kelvo-Org", "org-own");
  own.Header.set("Accept", "text/plain");
  ASSERT_TRUE(a.Do(c, own));
  j = p.server->journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].principal, "caller");
  EXPECT_EQ(j[0].header("Content-Type"), "application/json");  // an empty body is still a body
  EXPECT_EQ(j[0].header("Kelvo-Org"), "org-ctx");
  EXPECT_EQ(j[1].header("Kelvo-Org"), "org-own");
  EXPECT_EQ(j[1].header("Accept"), "text/plain");

  // Neither a credential nor a token: no Authorization at all.
  p.server->clearJournal();
  HTTPAPI anonymous = a;
  anonymous.Token.clear();
  auto denied = anonymous.Do({}, get("/apis/kelvo.dev/v1"));
  // A 401 is a response and not an error: Do reports the status and leaves it to the caller to
  // judge.
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->Status, 401);
  EXPECT_EQ(p.server->journal()[0].header("Authorization"), "");
}

TEST(HTTPAPI, BodiesAreCutAt4MiBWithoutError) {
  Platform p;
  // 5 << 20 is 5 MiB, one more than the limit. As the cut raises no error, a body of exactly
  // kMaxBody bytes may be incomplete.
  p.server->addFault(emulator::Fault::oversized("GET", "/big", 200, 5 << 20, "application/octet-stream"));
  auto got = p.api().Do({}, get("/big"));
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->Body.size(), kMaxBody);
}

TEST(HTTPAPI, CallClientRetriesKeyedRequestsAndReturnsRedirects) {
  Platform p;
  HTTPAPI a = p.api();
  // A fault answers one request, so two of them make the first two keyed attempts fail and let the
  // third through.
  p.server->addFault(emulator::Fault::respond("POST", "/keyed", 503, R"({"message":"busy"})"));
  p.server->addFault(emulator::Fault::respond("POST", "/keyed", 503, R"({"message":"busy"})"));
  p.server->addFault(emulator::Fault::respond("POST", "/unkeyed", 503, R"({"message":"busy"})"));
  Request keyed;
  keyed.Method = "POST";
  keyed.Path = "/keyed";
  keyed.Body = "{}";
  keyed.Header.set("Idempotency-Key", "k-1");
  auto r = a.Do({}, keyed);
  ASSERT_TRUE(r) << r.error().what();
  // The third attempt meets no fault and gets the emulator's ordinary answer for this path, so
  // only 503 is ruled out.
  EXPECT_NE(r->Status, 503);
  // Copied so that only the path and the missing key differ; the single attempt is then due to the
  // key.
  Request unkeyed = keyed;
  unkeyed.Path = "/unkeyed";
  unkeyed.Header.del("Idempotency-Key");
  auto once = a.Do({}, unkeyed);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->Status, 503);
  EXPECT_EQ(p.server->journal().size(), 4u);  // three keyed attempts, one unkeyed

  emulator::Fault redirect = emulator::Fault::respond("GET", "/apis/kelvo.dev/v1/namespaces/p/jobs/a/outputs/m", 302, "");
  redirect.headers = {{"Location", "/apis/kelvo.dev/v1/namespaces/p/jobs"}};
  p.server->addFault(redirect);
  p.server->clearJournal();
  auto out = a.Do({}, get("/apis/kelvo.dev/v1/namespaces/p/jobs/a/outputs/m"));
  ASSERT_TRUE(out) << out.error().what();
  EXPECT_EQ(out->Status, 302);
  EXPECT_EQ(out->Header.get("Location"), "/apis/kelvo.dev/v1/namespaces/p/jobs");
  // Following the redirect would have added a second entry.
  EXPECT_EQ(p.server->journal().size(), 1u);
}

TEST(HTTPAPI, StreamSendsTheBodyWithItsLengthOnce) {
  Platform p;
  std::string seenLength, seenBody;
  p.server->route("PUT", "/files", [&](const emulator::Request& r) -> std::optional<emulator::Reply> {
    seenLength = r.header("Content-Length");
    seenBody = r.body;
    // A 503 would make a keyed request be sent again. A stream's reader is used up by the first
    // attempt, so a second one would have no body left to send.
    return emulator::replyJSON(503, nlohmann::json::object());
  });
  Request put;
  put.Method = "PUT";
  put.Path = "/files";
  put.Header.set("Content-Type", "application/octet-stream");
  // The reader does not announce its size here; the 5 passed beside it is what arrives as
  // Content-Length and has to equal the bytes the reader yields.
  auto r = p.api().Stream({}, put, std::make_shared<StringReader>("12345"), 5);
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->status, 503);  // no retries for streams
  EXPECT_EQ(seenLength, "5");
  EXPECT_EQ(seenBody, "12345");
  EXPECT_EQ(p.server->journal().size(), 1u);
  EXPECT_EQ(p.server->journal()[0].header("Content-Type"), "application/octet-stream");
}

}  // namespace
}  // namespace kelvo::mcp
