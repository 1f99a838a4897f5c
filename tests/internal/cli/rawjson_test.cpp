// The core's JSON calls against the platform emulator: idempotency keys,
// queries, unanswered and failed requests.
#include "internal/cli/core/rawjson.h"
#include "internal/json/nlohmann.h"

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/base/channel.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"

namespace kelvo::cli::core {
namespace {

using testing::EmulatedApp;

// The collection path, which takes POSTs; a single Job is addressed by appending its name, as in
// kJobs + "/train".
const std::string kJobs = "/apis/kelvo.dev/v1/namespaces/default/jobs";
const nlohmann::json kJob = {{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Job"},
                             {"metadata", {{"name", "train"}, {"namespace", "default"}}}};

// The last path segment, jobs, is the site word in the key. After it comes a random UUID: the
// fixed 4 is its version digit, and 8, 9, a or b its variant digit.
const RE2 kKeyOfJobs("kelvo-jobs-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

emulator::Request last(const emulator::Server& s) {
  auto j = s.journal();
  // ASSERT cannot be used in a function that returns a value, so an empty journal is recorded as a
  // failure and an empty request is returned, instead of calling back() on an empty list.
  EXPECT_FALSE(j.empty());
  return j.empty() ? emulator::Request{} : j.back();
}

TEST(RawJSON, PostGetsAFreshKeyPerCall) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  nlohmann::json created;
  ASSERT_TRUE(g->rawJSON(Context::background(), "POST", kJobs, {}, {}, &kJob, &created));
  EXPECT_EQ(created["metadata"]["name"], "train");
  auto first = last(*e.server);
  EXPECT_TRUE(RE2::FullMatch(first.header("Idempotency-Key"), kKeyOfJobs)) << first.header("Idempotency-Key");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Accept"), "application/json");
  // The journal shows a placeholder for the token, so this proves that a bearer header was sent,
  // not which token it held.
  EXPECT_EQ(first.header("Authorization"), "Bearer <redacted>");
  EXPECT_EQ(first.header("User-Agent"), "kelvo/0.1.38");

  // A different name makes this a separate Job. The call's result is dropped because just the
  // recorded headers matter.
  nlohmann::json other = kJob;
  other["metadata"]["name"] = "train-2";
  // A trailing slash does not change the site word.
  (void)g->rawJSON(Context::background(), "POST", kJobs + "/", {}, {}, &other, nullptr);
  auto second = last(*e.server);
  EXPECT_TRUE(RE2::FullMatch(second.header("Idempotency-Key"), kKeyOfJobs)) << second.header("Idempotency-Key");
  EXPECT_NE(first.header("Idempotency-Key"), second.header("Idempotency-Key"));
  EXPECT_EQ(e.err->str(), "");
}

TEST(RawJSON, OnlyPostsGetGeneratedKeys) {
  EmulatedApp e;
  // Gives GET, PATCH and DELETE an existing Job to act on.
  ASSERT_TRUE(e.server->put(kJob));
  auto g = newGetter(e.a, e.sess());
  nlohmann::json patch = {{"metadata", {{"labels", {{"x", "y"}}}}}};
  struct Case {
    std::string verb;
    const nlohmann::json* body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantKey;  // "generated" for a fresh one
  } cases[] = {
      {"GET", nullptr, {}, ""},
      {"PATCH", &patch, {{"Content-Type", "application/merge-patch+json"}}, ""},
      {"DELETE", nullptr, {}, ""},
      {"POST", &kJob, {{"Idempotency-Key", "mine-1"}}, "mine-1"},
      {"POST", &kJob, {{"Idempotency-Key", ""}}, "generated"},
  };
  // The rows share one server and run in order: DELETE removes train, the next row posts it, and
  // the last row posts the same name again. Their results are ignored, since the request is in the
  // journal whatever the answer was.
  for (const auto& c : cases) {
    std::string path = c.verb == "POST" ? kJobs : kJobs + "/train";
    (void)g->rawJSON(Context::background(), c.verb, path, {}, c.headers, c.body, nullptr);
    auto r = last(*e.server);
    EXPECT_EQ(r.method, c.verb);
    // "generated" is a mark for the pattern check, not a key. The row that reaches it with an
    // empty Idempotency-Key shows that an empty value counts as no key at all.
    if (c.wantKey == "generated") {
      EXPECT_TRUE(RE2::FullMatch(r.header("Idempotency-Key"), kKeyOfJobs)) << c.verb;
    } else {
      EXPECT_EQ(r.header("Idempotency-Key"), c.wantKey) << c.verb;
    }
    if (c.verb == "PATCH") {
      EXPECT_EQ(r.header("Content-Type"), "application/merge-patch+json");
    }
    // A request without a body must not announce a content type.
    if (!c.body) {
      EXPECT_EQ(r.header("Content-Type"), "") << c.verb;
    }
  }
}

TEST(RawJSON, QueryIsSortedAndEncoded) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  // limit is passed first but must come out second, as parameters are ordered by name. In the
  // value a=b c the equals sign becomes %3D and the space a plus.
  ASSERT_TRUE(g->rawJSON(Context::background(), "GET", kJobs, {{"limit", "5"}, {"labelSelector", "a=b c"}}));
  auto r = last(*e.server);
  EXPECT_EQ(r.query, "labelSelector=a%3Db+c&limit=5");
}

TEST(RawJSON, UnansweredPostNamesItsKey) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  auto drop = emulator::Fault::drop("POST", kJobs);
  drop.count = -1;
  e.server->addFault(drop);
  Status st = g->rawJSON(Context::background(), "POST", kJobs, {}, {}, &kJob, nullptr);
  ASSERT_FALSE(st);
  // The key is taken from what the server received, so the notice is checked against the key
  // really sent, which is the one a user needs to find out what happened.
  std::string key = last(*e.server).header("Idempotency-Key");
  // An ASSERT, because an empty key would let the comparison below match a notice that names none.
  ASSERT_TRUE(RE2::FullMatch(key, kKeyOfJobs));
  EXPECT_EQ(e.err->str(), "The outcome of POST " + kJobs + " is unknown; its Idempotency-Key is " + key + ".\n");
  // exitCode then prints the transport error after the notice.
  auto [ctx, stop] = e.a.interruptible(Context::background());
  EXPECT_EQ(e.a.exitCode(ctx, st), 1);
  stop();
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(e.err->str().rfind("The outcome of POST", 0), 0u);
  // The leading ".\n" ties the Error line to the end of the notice. The search stops after the URL
  // because the transport's own wording follows.
  EXPECT_NE(e.err->str().find(".\nError: Post \"" + e.server->baseURL() + kJobs + "\": "), std::string::npos)
      << e.err->str();
}

TEST(RawJSON, CallerKeyAndServerAnswersGiveNoNotice) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  auto drop = emulator::Fault::drop("POST", kJobs);
  drop.count = -1;
  e.server->addFault(drop);
  // This POST also goes unanswered, but the caller chose the key and knows it already, so nothing
  // is printed.
  EXPECT_FALSE(g->rawJSON(Context::background(), "POST", kJobs, {}, {{"Idempotency-Key", "run-key"}}, &kJob));
  // The drop has to go before the next POST to the same path, which must get an answer this time.
  e.server->clearFaults();
  e.server->addFault(emulator::Fault::respond("POST", kJobs, 409,
                                              emulator::statusBody(409, "AlreadyExists", "jobs \"train\" exists")));
  // Here the key is generated, yet a 409 is an answer: the outcome is known and there is no
  // notice.
  Status conflict = g->rawJSON(Context::background(), "POST", kJobs, {}, {}, &kJob);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(isAPIError(conflict.error()));
  EXPECT_EQ(conflict.error().what(), "jobs \"train\" exists");
  EXPECT_EQ(e.err->str(), "");
  // The failed JSON answer also went through the capture.
  ASSERT_NE(e.a.lastFailure(), nullptr);
  EXPECT_EQ(e.a.lastFailure()->message, "jobs \"train\" exists");
}

TEST(RawJSON, InterruptDuringPostNotesKeyAndExitsQuietly) {
  EmulatedApp e;
  auto ints = std::make_shared<Channel<int>>(1);
  e.a.Interrupts = ints;
  auto [ctx, stop] = e.a.interruptible(Context::background());
  auto g = newGetter(e.a, e.sess());
  e.server->addFault(emulator::Fault::hold("POST", kJobs));
  Status st;
  std::thread t([&] { st = g->rawJSON(ctx, "POST", kJobs, {}, {}, &kJob); });
  // Waits until the server holds the request. An interrupt sent earlier could stop the call before
  // anything was posted, and there would be no key to report.
  ASSERT_TRUE(e.server->waitForHeld(1, std::chrono::seconds(10)));
  ints->send(2);
  // The thread writes st, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(st);
  std::string key = e.server->journal().back().header("Idempotency-Key");
  std::string notice = "The outcome of POST " + kJobs + " is unknown; its Idempotency-Key is " + key + ".\n";
  EXPECT_EQ(e.err->str(), notice);
  EXPECT_EQ(e.a.exitCode(ctx, st), 130);
  // The same text as before exitCode: an interrupted run adds no Error line after the notice.
  EXPECT_EQ(e.err->str(), notice);
  stop();
}

TEST(RawJSON, FailedAnswersAndBadBodies) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  e.server->addFault(emulator::Fault::respond("GET", "/x/html", 502, "<html>bad gateway</html>", "text/html"));
  Status html = g->rawJSON(Context::background(), "GET", "/x/html");
  ASSERT_FALSE(html);
  EXPECT_TRUE(isAPIError(html.error()));
  // A failure body that is not a JSON status is used as the message as it stands.
  EXPECT_EQ(html.error().what(), "<html>bad gateway</html>");

  e.server->addFault(emulator::Fault::respond("GET", "/x/notjson", 200, "not json", "application/json"));
  nlohmann::json out = "untouched";
  Status bad = g->rawJSON(Context::background(), "GET", "/x/notjson", {}, {}, nullptr, &out);
  EXPECT_FALSE(bad);
  // The server reported success, so a body that does not parse is an error of the client's side,
  // not an API error.
  EXPECT_FALSE(isAPIError(bad.error()));

  e.server->addFault(emulator::Fault::respond("DELETE", "/x/empty", 204, "", "application/json"));
  // Set again because the failed parse above may have changed it. The 204 has no body to decode,
  // so the call succeeds and must leave this value alone.
  out = "untouched";
  ASSERT_TRUE(g->rawJSON(Context::background(), "DELETE", "/x/empty", {}, {}, nullptr, &out));
  EXPECT_EQ(out, "untouched");
}

TEST(GetText, CapsTheAnswerAt4MiB) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  // 5u << 20 is 5242880 bytes, 1 MiB over the cap. The rest is cut off without an error, and
  // 4194304 bytes remain.
  e.server->addFault(emulator::Fault::oversized("GET", "/x/big", 200, 5u << 20, "text/plain"));
  auto text = g->getText(Context::background(), "/x/big");
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(text->size(), 4194304u);

  e.server->addFault(emulator::Fault::respond("GET", "/x/gone", 404, emulator::statusBody(404, "NotFound", "no log")));
  auto gone = g->getText(Context::background(), "/x/gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));
  EXPECT_EQ(gone.error().what(), "no log");
}

TEST(KeyedHelper, KeyOnPostOnly) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(kJob));
  auto g = newGetter(e.a, e.sess());
  auto info = g->object({"job/train"});
  ASSERT_TRUE(info) << info.error().what();
  auto d = g->dynamic();
  auto [helper, key] = keyedHelper(*d, *info, "create");
  EXPECT_EQ(key.rfind("kelvo-create-", 0), 0u);
  // 36 is the length of a UUID with its hyphens, so the whole key has 13 + 36 = 49 characters.
  EXPECT_EQ(key.size(), std::string("kelvo-create-").size() + 36);
  EXPECT_EQ(helper.ns(), "default");

  // Clears what the set-up left behind, so the journal holds exactly the four calls below.
  e.server->clearJournal();
  nlohmann::json fresh = kJob;
  fresh["metadata"]["name"] = "fresh";
  ASSERT_TRUE(helper.create(Context::background(), fresh));
  ASSERT_TRUE(helper.get(Context::background(), "fresh"));
  ASSERT_TRUE(helper.patch(Context::background(), "fresh", kube::PatchType::Merge, R"({"metadata":{"labels":{"a":"b"}}})"));
  ASSERT_TRUE(helper.remove(Context::background(), "fresh"));
  auto j = e.server->journal();
  ASSERT_EQ(j.size(), 4u);
  // The key is fixed when the helper is made, and its POST must carry that one; GET, PATCH and
  // DELETE carry none.
  for (const auto& r : j) EXPECT_EQ(r.header("Idempotency-Key"), r.method == "POST" ? key : "") << r.method;

  auto [again, other] = keyedHelper(*d, *info, "apply");
  EXPECT_EQ(other.rfind("kelvo-apply-", 0), 0u);
  // The prefixes are 12 and 13 characters long. Cutting them off compares the UUIDs alone; whole
  // keys would differ by their prefix in any case.
  EXPECT_NE(other.substr(12), key.substr(13));
}

}  // namespace
}  // namespace kelvo::cli::core
