/*
 * Tests the dynamic client without a network. A fake API holds planted answers and records the
 * requests, so a test can check both what the client sent and what it made of the reply. The cases
 * go from building paths, queries and bodies, through turning failed or odd answers into errors,
 * to decoding watch streams, the size limits and the rate limiter. All requests pass through the
 * fixture's one client, whose limiter runs on a fake clock that moves only when a test advances
 * it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/json/nlohmann.h"
#include "internal/kube/dynamic.h"
#include "internal/kube/rawjson.h"
#include "internal/kube/restmapper.h"
#include "tests/internal/kube/fakeapi.h"

namespace kelvo::kube {
namespace {

using testing::Answer;
using testing::FakeAPI;

const RESTMapping kJobs{"kelvo.dev", "v1", "jobs", "Job", true};
// Not namespaced, unlike kJobs; the pair covers both shapes of path.
const RESTMapping kPools{"kelvo.dev", "v1", "pools", "Pool", false};

// The test keeps the same api and clock objects it gives to the client, so it can plant answers,
// read requests and move time while the client is in use. The clock is set by its member
// initializer, which runs before the constructor body that hands it on.
struct Fixture {
  Fixture() {
    api = std::make_shared<FakeAPI>();
    RESTConfig c;
    c.host = "https://api.example";
    c.bearerToken = "k-1";
    c.userAgent = "kelvo/0.1.38";
    c.baseTransport = api;
    c.clock = clock;
    client = std::make_unique<DynamicClient>(c);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeAPI> api;
  std::unique_ptr<DynamicClient> client;
};

// Returns what follows the first question mark, or an empty string for a URL without a query. The
// text stays escaped, so the tests compare the exact form sent.
std::string queryOf(const transport::Request& r) {
  auto q = r.url.find('?');
  return q == std::string::npos ? "" : r.url.substr(q + 1);
}

TEST(Dynamic, GetAndListBuildTheRequests) {
  Fixture f;
  f.api->fixed("GET", "/apis/kelvo.dev/v1/namespaces/research/jobs/train",
               {200, R"({"kind":"Job","metadata":{"name":"train"}})"});
  f.api->fixed("GET", "/apis/kelvo.dev/v1/namespaces/research/jobs",
               {200, R"({"kind":"JobList","items":[{"metadata":{"name":"a"}}],"metadata":{"continue":"c2"}})"});
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools", {200, R"({"items":[]})"});
  auto jobs = f.client->resource(kJobs, "research");
  auto obj = jobs.get(Context::background(), "train");
  ASSERT_TRUE(obj) << obj.error().what();
  EXPECT_EQ((*obj)["metadata"]["name"], "train");

  // The query must come out sorted by key and escaped, whatever the order of assignment: continue
  // first, limit last, with = as %3D and / as %2F inside the values.
  ListOptions o;
  o.labelSelector = "kelvo.dev/job=train-1";
  o.fieldSelector = "metadata.name=a";
  o.limit = 5;
  o.continueToken = "c1";
  auto list = jobs.list(Context::background(), o);
  ASSERT_TRUE(list) << list.error().what();
  EXPECT_EQ((*list)["items"].size(), 1u);
  // Cluster scope drops the namespace.
  ASSERT_TRUE(f.client->resource(kPools, "research").list(Context::background()));

  auto reqs = f.api->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header.get("Authorization"), "Bearer k-1");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), "kelvo/0.1.38");
  EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
  EXPECT_EQ(queryOf(reqs[1]), "continue=c1&fieldSelector=metadata.name%3Da&labelSelector=kelvo.dev%2Fjob%3Dtrain-1&limit=5");
  EXPECT_EQ(reqs[2].url, "https://api.example/apis/kelvo.dev/v1/pools");
}

TEST(Dynamic, NamesAreEscapedInPaths) {
  Fixture f;
  // Unescaped, this name would climb out of the jobs path and start a query. Escaping the slashes
  // and the question mark keeps it one segment; the dots may stay, since they no longer stand
  // between slashes. No answer is planted, as the recorded URL is what counts.
  auto jobs = f.client->resource(kJobs, "my project");
  (void)jobs.get(Context::background(), "a/../../pools?x");
  auto reqs = f.api->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://api.example/apis/kelvo.dev/v1/namespaces/my%20project/jobs/a%2F..%2F..%2Fpools%3Fx");
  // An empty name must fail, since the path would otherwise be that of the whole collection.
  EXPECT_FALSE(jobs.get(Context::background(), ""));
}

TEST(Dynamic, WritesCarryOptionsAndContentTypes) {
  Fixture f;
  std::string base = "/apis/kelvo.dev/v1/namespaces/p/jobs";
  f.api->fixed("POST", base, {201, R"({"metadata":{"name":"x","resourceVersion":"1"}})"});
  f.api->fixed("PATCH", base + "/x", {200, R"({"metadata":{"name":"x"}})"});
  f.api->fixed("PUT", base + "/x", {200, R"({"metadata":{"name":"x"}})"});
  f.api->fixed("DELETE", base + "/x", {200, R"({"kind":"Status","status":"Success"})"});
  f.api->fixed("POST", base + "/x/previews", {200, R"({"url":"https://p"})"});
  auto jobs = f.client->resource(kJobs, "p");
  nlohmann::json obj = {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", {{"name", "x"}}}};
  // The true asks for a dry run, which goes out as dryRun=All beside the field manager.
  ASSERT_TRUE(jobs.create(Context::background(), obj, {"kelvo", true}));
  // No name is passed; the path ending in /x is built from metadata.name of the object.
  ASSERT_TRUE(jobs.update(Context::background(), obj));
  ASSERT_TRUE(jobs.patch(Context::background(), "x", PatchType::Merge, R"({"spec":{"state":"Canceled"}})", {"kelvo"}));
  ASSERT_TRUE(jobs.patch(Context::background(), "x", PatchType::JSON, R"([{"op":"remove","path":"/a"}])"));
  ASSERT_TRUE(jobs.patch(Context::background(), "x", PatchType::Strategic, "{}"));
  // A grace period of 0 is a value of its own and must appear in the body. Without options, as in
  // the next call, no body is sent at all.
  ASSERT_TRUE(jobs.remove(Context::background(), "x", {"Foreground", 0, false}));
  ASSERT_TRUE(jobs.remove(Context::background(), "x"));
  // Creating a subresource posts below the named object, to /jobs/x/previews, with the name again
  // taken from the object.
  auto preview = jobs.create(Context::background(), obj, {}, {"previews"});
  ASSERT_TRUE(preview) << preview.error().what();
  EXPECT_EQ((*preview)["url"], "https://p");

  auto r = f.api->requests();
  // The requests stand in the order of the calls: create at 0, update at 1, the three patches at 2
  // to 4, the two deletes at 5 and 6, and the preview at 7.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(queryOf(r[0]), "dryRun=All&fieldManager=kelvo");
  EXPECT_EQ(r[0].header.get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(r[0].body), obj);
  EXPECT_EQ(r[1].method, "PUT");
  EXPECT_EQ(queryOf(r[2]), "fieldManager=kelvo");
  EXPECT_EQ(r[2].header.get("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(r[2].body, R"({"spec":{"state":"Canceled"}})");
  EXPECT_EQ(r[3].header.get("Content-Type"), "application/json-patch+json");
  EXPECT_EQ(r[4].header.get("Content-Type"), "application/strategic-merge-patch+json");
  EXPECT_EQ(nlohmann::json::parse(r[5].body),
            nlohmann::json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground","gracePeriodSeconds":0})"));
  EXPECT_TRUE(r[6].body.empty());
  EXPECT_TRUE(r[7].url.ends_with("/jobs/x/previews"));
}

TEST(Dynamic, FailedAnswersBecomeAPIErrors) {
  Fixture f;
  std::string base = "/apis/kelvo.dev/v1/namespaces/p/jobs/";
  // A well-formed Status is taken over field by field, and its message becomes the text of the
  // error unchanged.
  f.api->fixed("GET", base + "status",
               {404,
                R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"jobs \"status\" not found","reason":"NotFound",)"
                R"("details":{"name":"status","kind":"jobs","causes":[{"reason":"FieldValueInvalid","message":"bad","field":"spec.x"}]},"code":404})"});
  // The markup is kept out of the message, which says unknown instead, but stays available through
  // body().
  f.api->fixed("GET", base + "html", {500, "<html><body>Internal Server Error</body></html>", "text/html"});
  // Plain text is short enough to read, so it is quoted in the message with its trailing newline
  // cut off.
  f.api->fixed("GET", base + "plain", {502, "upstream gone\n", "text/plain"});
  // With no body, both the message and the reason must come from the status code.
  f.api->fixed("GET", base + "empty", {409, "", ""});
  // No answer arrives here, so the result is a transport error with the method and URL, and not an
  // API error.
  f.api->fixed("GET", base + "dropped", {Answer{.drop = true}});
  auto jobs = f.client->resource(kJobs, "p");

  auto nf = jobs.get(Context::background(), "status");
  ASSERT_FALSE(nf);
  auto* st = nf.error().as<apiError>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(nf.error().what(), "jobs \"status\" not found");
  EXPECT_EQ(st->status().reason, "NotFound");
  EXPECT_EQ(st->status().code, 404);
  ASSERT_TRUE(st->status().details);
  ASSERT_EQ(st->status().details->causes.size(), 1u);
  EXPECT_EQ(st->status().details->causes[0].field, "spec.x");
  EXPECT_TRUE(isNotFound(nf.error()));

  auto html = jobs.get(Context::background(), "html");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().what(), "an error on the server (unknown) has prevented the request from succeeding");
  EXPECT_EQ(html.error().as<apiError>()->status().reason, "InternalError");
  EXPECT_EQ(html.error().as<apiError>()->body(), "<html><body>Internal Server Error</body></html>");

  auto plain = jobs.get(Context::background(), "plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().what(), "an error on the server (\"upstream gone\") has prevented the request from succeeding");

  auto conflict = jobs.get(Context::background(), "empty");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().what(), "the server reported a conflict");
  EXPECT_EQ(conflict.error().as<apiError>()->status().reason, "Conflict");
  EXPECT_FALSE(isNotFound(conflict.error()));

  auto dropped = jobs.get(Context::background(), "dropped");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().what(), "Get \"https://api.example" + base + "dropped\": EOF");
  EXPECT_EQ(dropped.error().as<apiError>(), nullptr);
}

// Whatever lies outside 200–206 is an error that names the status, never an
// empty success: redirects the transport did not follow, a stray 304, 1xx
// and 207 and up; an object call answered without a body fails too.
TEST(Dynamic, AnswersOutsideSuccessAreErrors) {
  Fixture f;
  std::string base = "/apis/kelvo.dev/v1/namespaces/p/jobs/";
  using H = std::vector<std::pair<std::string, std::string>>;
  // The message may show just the scheme, host and port of the target. User, password, path and
  // query of the Location must not reach it.
  f.api->fixed("GET", base + "moved",
               {Answer{.status = 302, .body = "<a href=\"x\">Found</a>", .contentType = "text/html",
                       .headers = H{{"Location", "https://user:pw@elsewhere.example:8443/login?x=1"}}}});
  // A relative Location is resolved against the request, which gives the API host itself.
  f.api->fixed("GET", base + "here", {Answer{.status = 301, .headers = H{{"Location", "/other"}}}});
  f.api->fixed("GET", base + "stale", {Answer{.status = 304, .contentType = ""}});
  f.api->fixed("GET", base + "multi", {Answer{.status = 207, .body = "{}"}});
  f.api->fixed("GET", base + "none", {Answer{.status = 204, .contentType = ""}});
  f.api->fixed("POST", "/apis/kelvo.dev/v1/namespaces/p/jobs", {Answer{.status = 204, .contentType = ""}});
  // Valid JSON with a good status, but an array; a call for one object must refuse it.
  f.api->fixed("GET", base + "list", {Answer{.status = 200, .body = "[1]"}});
  auto jobs = f.client->resource(kJobs, "p");
  struct Case {
    const char* name;
    Result<nlohmann::json> got;
    std::string want;
    // Zero means that the error must not be an apiError. This holds for the good statuses whose
    // body is missing or of the wrong shape.
    int code;
  };
  // The calls run while the array is filled, so all answers have to be planted before this point.
  const Case cases[] = {
      {"moved", jobs.get(Context::background(), "moved"),
       "the server responded with the status code 302 but did not return more information "
       "(redirect to https://elsewhere.example:8443)",
       302},
      {"here", jobs.get(Context::background(), "here"),
       "the server responded with the status code 301 but did not return more information "
       "(redirect to https://api.example)",
       301},
      {"stale", jobs.get(Context::background(), "stale"),
       "the server responded with the status code 304 but did not return more information", 304},
      {"multi", jobs.get(Context::background(), "multi"),
       "the server responded with the status code 207 but did not return more information", 207},
      {"noContent", jobs.get(Context::background(), "none"),
       "0-length response with status code: 204 and content type: ", 0},
      {"createNoContent", jobs.create(Context::background(), {{"kind", "Job"}}),
       "0-length response with status code: 204 and content type: ", 0},
      {"notAnObject", jobs.get(Context::background(), "list"), "decode the answer: expected a JSON object", 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().what(), c.want) << c.name;
    const apiError* e = c.got.error().as<apiError>();
    EXPECT_EQ(e != nullptr, c.code != 0) << c.name;
    if (e != nullptr) {
      EXPECT_EQ(e->status().code, c.code) << c.name;
    }
  }
}

// The platform's keys of a Status reach the error itself, with the answer's
// X-Request-Id when the body names no request id.
TEST(Dynamic, StatusErrorsCarryFixDocsAndRequestID) {
  Fixture f;
  std::string base = "/apis/kelvo.dev/v1/namespaces/p/jobs/";
  using H = std::vector<std::pair<std::string, std::string>>;
  f.api->fixed("GET", base + "a",
               {Answer{.status = 403,
                       .body = R"({"kind":"Status","message":"over budget","reason":"BudgetExceeded","code":403,)"
                               R"("fix":"raise the budget","docs":"https://docs/b"})",
                       .headers = H{{"X-Request-Id", "hdr-1"}}}});
  // The body names its own request id, which wins over the header; the first answer has none and
  // falls back to hdr-1.
  f.api->fixed("GET", base + "b",
               {Answer{.status = 500,
                       .body = R"({"kind":"Status","message":"m","requestId":"body-2"})",
                       .headers = H{{"X-Request-Id", "hdr-2"}}}});
  auto jobs = f.client->resource(kJobs, "p");
  auto a = jobs.get(Context::background(), "a");
  ASSERT_FALSE(a);
  const apiStatus& st = a.error().as<apiError>()->status();
  EXPECT_EQ(st.fix, "raise the budget");
  EXPECT_EQ(st.docs, "https://docs/b");
  EXPECT_EQ(st.requestId, "hdr-1");
  auto b = jobs.get(Context::background(), "b");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().as<apiError>()->status().requestId, "body-2");
}

TEST(Dynamic, OversizedAnswersFail) {
  Fixture f;
  // The two quotes bring the body to kMaxBody plus 2 bytes, just over the limit. It is otherwise
  // valid JSON, so its size is what fails it.
  std::string big = "\"" + std::string(kMaxBody, 'x') + "\"";
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools/big", {200, big});
  auto r = f.client->resource(kPools).get(Context::background(), "big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "response body too large (more than 67108864 bytes)");
}

TEST(Dynamic, WatchDeliversEventsAcrossReads) {
  Fixture f;
  // The separators vary on purpose for the decoder: one newline, none at all between MODIFIED and
  // BOOKMARK, then two. The message holds unbalanced braces and escaped quotes, so counting braces
  // without regard to strings would cut the event in the wrong place.
  std::string events =
      R"({"type":"ADDED","object":{"metadata":{"name":"a","resourceVersion":"1"}}})"
      "\n"
      R"({"type":"MODIFIED","object":{"metadata":{"name":"a"},"status":{"message":"braces } in \"strings\" {"}}})"
      R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"7"}}})"
      "\n\n"
      R"({"type":"ERROR","object":{"kind":"Status","message":"too old","code":410}})"
      "\n"
      R"({"type":"DELETED","object":{"metadata":{"name":"a"}}})"
      "\n";
  // The lambda captures by reference, so events must outlive the watch that reads it.
  f.api->on("GET", "/apis/kelvo.dev/v1/namespaces/p/jobs", [&](const transport::Request&) {
    Answer a;
    a.stream = std::make_shared<testing::DribbleReader>(events, 7);
    return a;
  });
  ListOptions o;
  o.fieldSelector = "metadata.name=a";
  o.resourceVersion = "1";
  auto w = f.client->resource(kJobs, "p").watch(Context::background(), o);
  ASSERT_TRUE(w) << w.error().what();
  std::vector<std::string> types;
  std::vector<std::string> names;
  while (auto ev = (*w)->next()) {
    types.push_back(ev->type);
    // The bookmark and the error carry no name, and the default turns that into an empty string
    // instead of an exception.
    names.push_back(ev->object->value("/metadata/name"_json_pointer, std::string()));
    if (ev->type == "MODIFIED") {
      EXPECT_EQ((*ev->object)["status"]["message"], "braces } in \"strings\" {");
    } else if (ev->type == "ERROR") {
      EXPECT_EQ((*ev->object)["code"], 410);
    }
  }
  // DELETED after ERROR shows that an error event sent by the server does not end the watch.
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "BOOKMARK", "ERROR", "DELETED"}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "", "", "a"}));
  EXPECT_FALSE((*w)->next());
  auto reqs = f.api->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The list options travel unchanged, and the watch itself adds watch=true.
  EXPECT_EQ(queryOf(reqs[0]), "fieldSelector=metadata.name%3Da&resourceVersion=1&watch=true");
}

TEST(Dynamic, WatchGarbageEndsWithOneErrorEvent) {
  Fixture f;
  // The first value is complete and must still be delivered before the garbage is reported.
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools",
               {200, R"({"type":"ADDED","object":{}} <html>oops</html>)", "application/json"});
  auto w = f.client->resource(kPools).watch(Context::background());
  ASSERT_TRUE(w);
  auto first = (*w)->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "ADDED");
  auto bad = (*w)->next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->type, "ERROR");
  // Finding the prefix at position 0 is a test for how the message starts; the parser's own
  // wording after it is left open.
  EXPECT_EQ((*bad->object)["message"].get<std::string>().rfind("unable to decode an event from the watch stream: ", 0), 0u);
  EXPECT_FALSE((*w)->next());

  // A stream cut inside an event closes the watch.
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools", {200, R"({"type":"ADDED","object":{"metad)"});
  auto cut = f.client->resource(kPools).watch(Context::background());
  ASSERT_TRUE(cut);
  // Unlike garbage, a stream that ends too early gives no ERROR event, just the end.
  EXPECT_FALSE((*cut)->next());
}

// An event of more than 64 MiB, made as it is read.
class HugeEventReader final : public Reader {
 public:
  // Serves the head first and then the filler, going on from sent_ at each call. The head is 31
  // bytes, so reads of 16 give 16 bytes of head, then 15 of head and one x. The string is never
  // closed, so the value cannot complete before the limit. Once the total is reached the read
  // returns 0, which marks the end.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    static constexpr std::string_view head = R"({"type":"ADDED","object":{"x":")";
    std::size_t k = 0;
    for (; k < n && sent_ < head.size(); ++k) buf[k] = head[sent_++];
    // The filler alone is one byte more than kMaxWatchEvent, so the limit is passed whether or not
    // the head is counted.
    for (; k < n && sent_ < head.size() + kMaxWatchEvent + 1; ++k, ++sent_) buf[k] = 'x';
    return k;
  }

 private:
  // Counts the bytes handed out over all reads, head and filler together.
  std::size_t sent_ = 0;
};

TEST(Dynamic, WatchEventTooLargeIsAnErrorEvent) {
  Fixture f;
  f.api->on("GET", "/apis/kelvo.dev/v1/pools", [&](const transport::Request&) {
    Answer a;
    a.stream = std::make_shared<HugeEventReader>();
    return a;
  });
  auto w = f.client->resource(kPools).watch(Context::background());
  ASSERT_TRUE(w);
  auto ev = (*w)->next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "ERROR");
  EXPECT_EQ((*ev->object)["message"],
            "unable to decode an event from the watch stream: JSON value larger than 67108864 bytes");
  // Nothing after an oversized event can be decoded, so the watch is over.
  EXPECT_FALSE((*w)->next());
}

TEST(Dynamic, WatchOpenFailureIsTheAPIError) {
  Fixture f;
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools", {403, R"({"kind":"Status","message":"forbidden","reason":"Forbidden","code":403})"});
  auto w = f.client->resource(kPools).watch(Context::background());
  // A refused open is returned by watch itself, so the caller gets no stream and no ERROR event.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().what(), "forbidden");
}

TEST(Dynamic, OneLimiterPerClient) {
  Fixture f;
  // The fixture's limiter allows a burst of 100 at 50 a second.
  f.api->fixed("GET", "/apis/kelvo.dev/v1/pools/x", {200, "{}"});
  auto pools = f.client->resource(kPools);
  // The fake clock stands still during the loop, so no allowance is regained and the burst is used
  // up exactly.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pools.get(Context::background(), "x"));
  EXPECT_EQ(f.clock->pending(), 0u);
  // The next call blocks in the limiter, so it needs a thread of its own. It uses another resource
  // to show that the limit belongs to the client. No answer is planted for it, and the outcome is
  // ignored.
  std::thread next([&] { EXPECT_TRUE(f.client->resource(kJobs, "p").get(Context::background(), "x") || true); });
  // Waits until the thread sleeps on the clock. Without this, time could move before the call asks
  // for its turn, and the count of 100 would prove nothing.
  ASSERT_TRUE(f.clock->waitForPending(1));
  EXPECT_EQ(f.api->requests().size(), 100u);
  // At 50 a second one request becomes free every 20 ms.
  f.clock->advance(std::chrono::milliseconds(20));
  next.join();
  EXPECT_EQ(f.api->requests().size(), 101u);
}

TEST(Unstructured, NestedStringAndRefOf) {
  auto obj = nlohmann::json::parse(R"({"kind":"Job","metadata":{"name":"x","generation":3},"status":{"phase":"Running"}})");
  EXPECT_EQ(nestedString(obj, {"status", "phase"}), "Running");
  // A number is not converted: anything but a string at the end of the path gives an empty string,
  // as do a missing key and a path that runs on through a string.
  EXPECT_EQ(nestedString(obj, {"metadata", "generation"}), "");
  EXPECT_EQ(nestedString(obj, {"status", "phase", "deeper"}), "");
  EXPECT_EQ(nestedString(obj, {"spec", "x"}), "");
  EXPECT_EQ(refOf(obj), "job/x");
  // The kind is lowercased, and a missing name leaves the slash with nothing after it.
  EXPECT_EQ(refOf(nlohmann::json::parse(R"({"kind":"TrainingJob","metadata":{}})")), "trainingjob/");
}

}  // namespace
}  // namespace kelvo::kube
