/*
 * Runs JSON requests through their two steps: prepareJSON turns a JSONRequest into a URL, headers,
 * body and, for a POST without its own key, a generated Idempotency-Key; sendJSON then puts the
 * prepared request on a transport and decodes the answer or fails. FakeAPI is that transport: its
 * answers are registered by verb and path before a call, and its record of requests is read
 * afterwards. The key helpers are tested on their own first, because later tests rely on the key
 * being a prefix, the last path element and a UUID.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/json/nlohmann.h"
#include "internal/kube/rawjson.h"
#include "tests/internal/kube/fakeapi.h"

namespace kelvo::kube {
namespace {

using testing::Answer;
using testing::FakeAPI;

// The length test comes first, so the fixed indexes 14 and 19 used at the end are in range.
// Upper-case hex digits are refused.
bool isUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 holds the variant, whose top two bits are 10 in
  // binary, which leaves only 8, 9, a and b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

// Trailing slashes are dropped before the last element is taken, so "/a//" gives "a". An empty
// path gives "." and a path of slashes alone gives "/", so the result is not empty even then.
TEST(RawJSON, PostSiteIsPathBase) {
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{{"/apis/kelvo.dev/v1/namespaces/p/jobs", "jobs"},
                                         {"/apis/kelvo.dev/v1/namespaces/p/jobs/", "jobs"},
                                         {"/auth/cli-keys/redeem", "redeem"},
                                         {"jobs", "jobs"},
                                         {"", "."},
                                         {"/", "/"},
                                         {"///", "/"},
                                         {"/a//", "a"}}) {
    EXPECT_EQ(postSite(c.path), c.want) << c.path;
  }
}

TEST(RawJSON, KeysAreFreshVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = newUUID();
    EXPECT_TRUE(isUUIDv4(u)) << u;
    seen.insert(u);
  }
  // The set merges duplicates, so a single repeated UUID would leave fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200u);
  std::string k = idempotencyKey("jobs");
  // "kelvo-" is 6 characters and "jobs-" is 5, so the UUID starts at index 11.
  EXPECT_EQ(k.substr(0, 11), "kelvo-jobs-");
  EXPECT_TRUE(isUUIDv4(k.substr(11)));
  EXPECT_EQ(uncertainNotice("POST /apis/x/jobs", "kelvo-jobs-1"),
            "The outcome of POST /apis/x/jobs is unknown; its Idempotency-Key is kelvo-jobs-1.\n");
}

TEST(RawJSON, PrepareBuildsTheRequest) {
  nlohmann::json body = {{"code", "c"}, {"codeVerifier", "<v>"}};
  JSONRequest r;
  r.verb = "POST";
  r.path = "/apis/kelvo.dev/v1/namespaces/p/jobs";
  r.query = {{"z", "1"}, {"a", "x y"}};
  // The request holds a pointer, so body has to outlive the prepareJSON calls below that use r.
  r.body = &body;
  auto p = prepareJSON("https://api.example", Context::background(), r);
  ASSERT_TRUE(p);
  // The query comes out ordered by name, a before z, although z is listed first above, and the
  // space in "x y" is written as "+".
  EXPECT_EQ(p->request.url, "https://api.example/apis/kelvo.dev/v1/namespaces/p/jobs?a=x+y&z=1");
  EXPECT_EQ(p->request.header.get("Accept"), "application/json");
  EXPECT_EQ(p->request.header.get("Content-Type"), "application/json");
  EXPECT_EQ(p->request.body, R"({"code":"c","codeVerifier":"\u003cv\u003e"})");
  EXPECT_EQ(p->generatedKey.substr(0, 11), "kelvo-jobs-");
  EXPECT_EQ(p->request.header.get("Idempotency-Key"), p->generatedKey);
  auto again = prepareJSON("https://api.example", Context::background(), r);
  // The key is drawn when a request is prepared. Repeating a request under the same key therefore
  // means sending the prepared one again, not preparing it twice.
  EXPECT_NE(again->generatedKey, p->generatedKey);

  // A caller's key is kept; an empty one counts as none.
  r.headers = {{"Idempotency-Key", "mine"}, {"Accept", "text/plain"}};
  auto kept = prepareJSON("https://api.example", Context::background(), r);
  EXPECT_EQ(kept->request.header.get("Idempotency-Key"), "mine");
  // generatedKey is filled only when the key was made here, which tells it apart from a key the
  // caller passed in.
  EXPECT_TRUE(kept->generatedKey.empty());
  EXPECT_EQ(kept->request.header.get("Accept"), "text/plain");
  r.headers = {{"Idempotency-Key", ""}};
  auto empty = prepareJSON("https://api.example", Context::background(), r);
  EXPECT_FALSE(empty->generatedKey.empty());

  // Other verbs carry no key; no body means no Content-Type and no query.
  for (std::string verb : {"GET", "PATCH", "DELETE", "PUT"}) {
    JSONRequest g;
    g.verb = verb;
    g.path = "/auth/whoami";
    auto q = prepareJSON("https://api.example", Context::background(), g);
    EXPECT_FALSE(q->request.header.has("Idempotency-Key")) << verb;
    EXPECT_FALSE(q->request.header.has("Content-Type")) << verb;
    EXPECT_EQ(q->request.url, "https://api.example/auth/whoami");
  }
  JSONRequest trailing;
  trailing.verb = "POST";
  trailing.path = "/blobs/v1/namespaces/p/uploads/";
  // The trailing slash must not empty the middle of the key: the last element is still "uploads",
  // and "kelvo-uploads-" is 6 + 8 = 14 characters.
  EXPECT_EQ(prepareJSON("h", Context::background(), trailing)->generatedKey.substr(0, 14), "kelvo-uploads-");
}

TEST(RawJSON, SendDecodesOrFails) {
  FakeAPI api;
  api.fixed("POST", "/ok", {200, R"({"id":"j-1"})"});
  api.fixed("POST", "/empty", {204, "", ""});
  api.fixed("POST", "/conflict", {409, "conflict\n", "text/plain"});
  api.fixed("POST", "/notjson", {200, "<html>", "text/html"});
  api.fixed("POST", "/dropped", {Answer{.drop = true}});
  api.fixed("POST", "/moved", {Answer{.status = 307, .headers = {{"Location", "http://other.example/x"}}}});
  api.fixed("POST", "/stale", {Answer{.status = 304, .contentType = ""}});
  auto run = [&](const std::string& path, nlohmann::json* result, JSONOutcome* out) {
    JSONRequest r;
    r.verb = "POST";
    r.path = path;
    auto p = prepareJSON("https://api.example", Context::background(), r);
    return sendJSON(api, *p, result, out);
  };
  // The string is a marker: if it is still there after a call, sendJSON wrote nothing to the
  // result.
  nlohmann::json result = "untouched";
  JSONOutcome out;
  ASSERT_TRUE(run("/ok", &result, &out));
  EXPECT_EQ(result["id"], "j-1");
  EXPECT_TRUE(out.answered);

  result = "untouched";
  ASSERT_TRUE(run("/empty", &result, nullptr));
  EXPECT_EQ(result, "untouched");

  // Cleared so that the true left by the "/ok" call cannot satisfy the check below.
  out = {};
  auto c = run("/conflict", &result, &out);
  ASSERT_FALSE(c);
  // The plain text body becomes the message without its final newline, while the reason "Conflict"
  // has to come from the status 409, as the body names none.
  EXPECT_EQ(c.error().what(), "conflict");
  EXPECT_EQ(c.error().as<apiError>()->status().reason, "Conflict");
  EXPECT_TRUE(out.answered);

  // An answer outside 200–206 that is no failure is not a success either.
  result = "untouched";
  auto m = run("/moved", &result, &out);
  ASSERT_FALSE(m);
  // The redirect is not followed. The message shows only the scheme and host of the Location, so
  // the "/x" at its end is left out.
  EXPECT_EQ(m.error().what(),
            "the server responded with the status code 307 but did not return more information "
            "(redirect to http://other.example)");
  EXPECT_EQ(m.error().as<apiError>()->status().code, 307);
  EXPECT_EQ(result, "untouched");
  auto st = run("/stale", &result, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().as<apiError>()->status().code, 304);

  auto nj = run("/notjson", &result, nullptr);
  ASSERT_FALSE(nj);
  // The same HTML answer with status 200 succeeds when no result is wanted, because the body is
  // then not decoded.
  EXPECT_TRUE(run("/notjson", nullptr, nullptr));

  out = {};
  auto d = run("/dropped", &result, &out);
  ASSERT_FALSE(d);
  // A dropped connection leaves answered false, which separates an unknown outcome from a refusal
  // such as the 409 above, where it is true.
  EXPECT_FALSE(out.answered);
  EXPECT_EQ(d.error().what(), "Post \"https://api.example/dropped\": EOF");
}

TEST(RawJSON, AnswersHaveLimits) {
  FakeAPI api;
  api.fixed("GET", "/big.txt", {200, std::string(5 * 1024 * 1024, 't'), "text/plain"});
  api.fixed("GET", "/gone.txt", {404, "no such log", "text/plain"});
  // Spaces inside brackets are valid JSON, here two bytes over the limit, so only the size can
  // make this answer fail.
  api.fixed("GET", "/huge.json", {200, "[" + std::string(kMaxJSONAnswer, ' ') + "]"});
  auto text = getText(api, "https://api.example", Context::background(), "/big.txt");
  ASSERT_TRUE(text);
  // Text is cut at 4 MiB (4 * 1024 * 1024 = 4194304) and still counts as success; the JSON answer
  // below is refused instead when it is too long.
  EXPECT_EQ(text->size(), 4194304u);
  auto gone = getText(api, "https://api.example", Context::background(), "/gone.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().what(), "no such log");
  EXPECT_TRUE(isNotFound(gone.error()));

  JSONRequest r;
  r.path = "/huge.json";
  auto p = prepareJSON("https://api.example", Context::background(), r);
  nlohmann::json result;
  auto huge = sendJSON(api, *p, &result);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().what(), "response body too large (more than 67108864 bytes)");
}

TEST(RawJSON, KeyedResourceSendsTheKeyWithPostOnly) {
  auto api = std::make_shared<FakeAPI>();
  RESTConfig c;
  c.host = "https://api.example";
  c.baseTransport = api;
  DynamicClient d(c);
  const RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  auto [rc, key] = keyedResource(d, jobs, "p", "create");
  EXPECT_EQ(key.substr(0, 13), "kelvo-create-");
  nlohmann::json obj = {{"metadata", {{"name", "x"}}}};
  (void)rc.create(Context::background(), obj);
  (void)rc.get(Context::background(), "x");
  (void)rc.update(Context::background(), obj);
  (void)rc.patch(Context::background(), "x", PatchType::Merge, "{}");
  (void)rc.remove(Context::background(), "x");
  auto reqs = api->requests();
  // The five requests are read by index in call order, so an extra request from any call would
  // shift the checks that follow.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header.get("Idempotency-Key"), key);
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].header.has("Idempotency-Key")) << reqs[i].method;
  auto [rc2, key2] = keyedResource(d, jobs, "p", "create");
  // The key belongs to one keyedResource call: the same arguments give another key the second
  // time.
  EXPECT_NE(key, key2);
}

}  // namespace
}  // namespace kelvo::kube
