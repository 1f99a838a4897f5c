/*
 * Calls the write tools through the registry and checks the request each one sends to the fake
 * API, or the error it gives in place of a request. Each test sets the fake's answer, runs a table
 * of argument texts against one rig, and reads the last request recorded. In three of the four
 * tables a path that starts with "!" holds the expected error, and the count of sent requests must
 * then stand still. The apply test instead follows an etag from the dry run into the create.
 * Bodies are compared as exact text, so key order, number digits and escapes are part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "tests/internal/mcp/tool_rig.h"

namespace kelvo::mcp {
namespace {

using nlohmann::json;
using testing::queryOf;
using testing::reply;
using testing::ToolRig;

// The manifest becomes a create in the kind's collection, labelled as
// launched by the MCP server; shapes that do not fit are refused before
// anything is sent.
TEST(WriteTools, TargetOfAManifest) {
  ToolRig rig;
  // The answer's content plays no part here; the test looks at the request and at the refusals.
  rig.answer(200, "{}");
  struct Case {
    std::string manifest;
    std::string path;  // "!" + error
    std::string body;
  };
  // Keeps the "!" of the table, which is cut off with substr(1) wherever the text is compared.
  const std::string shape = "!mcp: invalid arguments: manifest must be a JSON object with kind and metadata";
  const Case cases[] = {
      {R"({"kind":"Pool","spec":{"size":3}})", "/apis/kelvo.dev/v1/pools",
       R"({"kind":"Pool","spec":{"size":3},"metadata":{"labels":{"kelvo.dev/launched-by":"mcp"}}})"},
      {R"({"apiVersion":"kelvo.dev/v1","kind":"jobs","metadata":{"name":"t","namespace":"p",
          "labels":{"team":"ml","kelvo.dev/launched-by":"human"}},"spec":{"n":12345678901234567890,"x":"<&>"}})",
       "/apis/kelvo.dev/v1/namespaces/p/jobs",
       R"({"apiVersion":"kelvo.dev/v1","kind":"jobs","metadata":{"name":"t","namespace":"p",)"
       R"("labels":{"team":"ml","kelvo.dev/launched-by":"mcp"}},"spec":{"n":12345678901234567890,"x":"\u003c\u0026\u003e"}})"},
      // Keys of the small record match without regard to case, as Go's
      // reader matches them; the object itself keeps its own keys.
      {R"({"Kind":"Job","METADATA":{"Namespace":"p"},"metadata":null})", "/apis/kelvo.dev/v1/namespaces/p/jobs",
       R"({"Kind":"Job","METADATA":{"Namespace":"p"},"metadata":{"labels":{"kelvo.dev/launched-by":"mcp"}}})"},
      {R"({"kind":"Job","metadata":{"name":"t"}})", "!Job is project-scoped: pass project", ""},
      {R"({"kind":"Job","metadata":{"namespace":"p","labels":"x"}})", "!mcp: invalid arguments: labels must be a JSON object",
       ""},
      {R"({"kind":"Pool","metadata":[]})", shape, ""},
      {R"({"kind":"Pool","metadata":{"name":7}})", shape, ""},
      {R"([{"kind":"Pool"}])", shape, ""},
      {R"({"metadata":{"name":"t"}})", shape, ""},
      {R"({"kind":7})", shape, ""},
      {"null", shape, ""},
      {R"("Pool")", shape, ""},
      {R"({"kind":"Gadget"})", "!unknown kind \"Gadget\": call api_resources for the list", ""},
  };
  for (const auto& c : cases) {
    // Taken before the call, because the rig keeps the requests of earlier rows; a refusal must
    // leave the count where it was.
    std::size_t before = rig.sent();
    auto got = rig.call("estimate", R"({"manifest":)" + c.manifest + "}");
    if (c.path.starts_with("!")) {
      ASSERT_FALSE(got) << c.manifest;
      EXPECT_EQ(got.error().what(), c.path.substr(1));
      EXPECT_EQ(rig.sent(), before) << c.manifest;
      continue;
    }
    // The streamed message is evaluated on failure alone, so error() is not read from a result
    // that holds a value.
    ASSERT_TRUE(got) << c.manifest << ": " << got.error().what();
    Request r = rig.last();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, c.path);
    // estimate goes to the same collection as a create would; this query is what keeps it an
    // evaluation.
    EXPECT_EQ(queryOf(r), "dryRun=All");
    EXPECT_EQ(r.Body.value_or(""), c.body);
  }
  // Outside the table because the loop always writes a manifest key. Leaving it out gives the same
  // refusal as a manifest of the wrong shape.
  auto missing = rig.call("estimate", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), shape.substr(1));
}

// Creating takes two calls: the first returns the evaluated object with its etag, and the second
// sends that etag back with confirmed set to true. The etag travels as If-Match, so the server can
// refuse when the estimate has changed in between.
TEST(WriteTools, ApplyConfirmsWithTheDryRunsEtag) {
  ToolRig rig;
  const std::string manifest = R"({"kind":"Job","metadata":{"name":"t","namespace":"p"}})";
  const std::string dryObject = R"({"kind":"Job","status":{"estimate":{"usd":"1.20"},"blockingReasons":[]}})";
  // Answers by the query, with a different body for a dry run and for a create, so the tool's
  // result shows which of the two was sent. The locals are captured by reference, which holds
  // because the fake is called during this test alone.
  rig.api->answer = [&](const Request& r) -> Result<Response> {
    if (r.Query.count("dryRun")) {
      Response a = reply(201, dryObject);
      // The quotes belong to the etag. They appear escaped in the tool's JSON result and must come
      // back unchanged in If-Match.
      a.Header.set("ETag", "\"e-1\"");
      return a;
    }
    return reply(201, R"({"kind":"Job","metadata":{"name":"t"}})");
  };
  const std::string next =
      R"("next":"show the estimate; to create, call apply again with confirmed: true and this etag")";
  struct Case {
    std::string args;
    std::string want;
    bool created;
  };
  // Both confirmed: true and an etag are needed to create. Row two has the etag without the
  // confirmation and row three the confirmation without the etag, and each gives the full dry-run
  // answer again. The last two rows create, with and without an idempotency key.
  const Case cases[] = {
      {R"({"manifest":)" + manifest + "}", R"({"dryRun":true,"object":)" + dryObject + R"(,"etag":"\"e-1\"",)" + next + "}",
       false},
      {R"({"manifest":)" + manifest + R"(,"confirmed":false,"etag":"\"e-1\""})",
       R"({"dryRun":true,"object":)" + dryObject + R"(,"etag":"\"e-1\"",)" + next + "}", false},
      // Confirmed without the etag: only a new evaluation.
      {R"({"manifest":)" + manifest + R"(,"confirmed":true})",
       R"({"dryRun":true,"object":)" + dryObject + R"(,"etag":"\"e-1\"",)" + next + "}", false},
      {R"({"manifest":)" + manifest + R"(,"confirmed":true,"etag":"\"e-1\"","idempotencyKey":"k-1"})",
       R"({"kind":"Job","metadata":{"name":"t"}})", true},
      {R"({"manifest":)" + manifest + R"(,"confirmed":true,"etag":"\"e-1\""})", R"({"kind":"Job","metadata":{"name":"t"}})",
       true},
  };
  for (const auto& c : cases) {
    auto got = rig.call("apply", c.args);
    ASSERT_TRUE(got) << c.args << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.args;
    Request r = rig.last();
    EXPECT_EQ(r.Path, "/apis/kelvo.dev/v1/namespaces/p/jobs");
    // The same body in both phases, label included, so what is created is what was evaluated.
    EXPECT_EQ(r.Body.value_or(""),
              R"({"kind":"Job","metadata":{"name":"t","namespace":"p","labels":{"kelvo.dev/launched-by":"mcp"}}})");
    if (c.created) {
      EXPECT_EQ(queryOf(r), "");
      EXPECT_EQ(r.Header.get("If-Match"), "\"e-1\"");
      // The key is passed on when the arguments give one; in the last row there is none and the
      // header reads as empty.
      EXPECT_EQ(r.Header.get("Idempotency-Key"), c.args.find("k-1") != std::string::npos ? "k-1" : "");
    } else {
      EXPECT_EQ(queryOf(r), "dryRun=All");
      // Row two passes an etag, yet a dry run must not carry it as a condition. The idempotency
      // key belongs to the create as well.
      EXPECT_FALSE(r.Header.has("If-Match"));
      EXPECT_FALSE(r.Header.has("Idempotency-Key"));
    }
  }

  // A dry run answered without an ETag gives an empty etag; estimate adds
  // no "next".
  rig.answer(200, R"({"kind":"Job"})");
  EXPECT_EQ(*rig.call("estimate", R"({"manifest":)" + manifest + "}"), R"({"dryRun":true,"object":{"kind":"Job"},"etag":""})");
  // A failed create comes back as an error put together from the status, reason, message and fix
  // of the answer.
  rig.answer(412, R"({"reason":"PreconditionFailed","message":"the estimate changed","fix":"run apply again"})");
  EXPECT_EQ(rig.call("apply", R"({"manifest":)" + manifest + R"(,"confirmed":true,"etag":"old"})").error().what(),
            "412 PreconditionFailed: the estimate changed (fix: run apply again)");
}

TEST(WriteTools, DeleteStateAndRequest) {
  ToolRig rig;
  rig.answer(200, R"({"ok":1})");
  // An empty contentType or body stands for a request without one, as with delete.
  struct Case {
    std::string tool, args;
    std::string method, path, contentType, body;  // path "!" + error
  };
  const std::string job = R"("kind":"Job","name":"a","project":"p")";
  const std::string sandbox = R"("kind":"sandboxes","name":"s","project":"p")";
  // States and requests are matched exactly against the kind's list, so "suspended" is refused
  // where "Suspended" passes, and the error names what the kind takes. A request becomes an
  // annotation named after the action with the clock's time as its value. Sandbox lists no
  // requests, so the action a"b gets through and shows that the quote is escaped in the patch and
  // cannot break its JSON.
  const Case cases[] = {
      {"delete", "{" + job + "}", "DELETE", "/apis/kelvo.dev/v1/namespaces/p/jobs/a", "", ""},
      {"set_state", "{" + job + R"(,"state":"Suspended"})", "PATCH", "/apis/kelvo.dev/v1/namespaces/p/jobs/a",
       "application/merge-patch+json", R"({"spec":{"state":"Suspended"}})"},
      {"set_state", "{" + job + R"(,"state":"Paused"})", "", "!Job takes spec.state Suspended, Running", "", ""},
      {"set_state", "{" + job + R"(,"state":"suspended"})", "", "!Job takes spec.state Suspended, Running", "", ""},
      // A kind that lists no states takes any, the empty one too.
      {"set_state", "{" + sandbox + "}", "PATCH", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/s",
       "application/merge-patch+json", R"({"spec":{"state":""}})"},
      {"request", "{" + job + R"(,"action":"restart"})", "PATCH", "/apis/kelvo.dev/v1/namespaces/p/jobs/a",
       "application/merge-patch+json",
       R"({"metadata":{"annotations":{"kelvo.dev/restart-requested-at":"2026-01-01T00:00:42Z"}}})"},
      {"request", "{" + job + R"(,"action":"verify"})", "", "!Job takes requests restart", "", ""},
      {"request", "{" + sandbox + R"(,"action":"a\"b"})", "PATCH", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/s",
       "application/merge-patch+json",
       R"({"metadata":{"annotations":{"kelvo.dev/a\"b-requested-at":"2026-01-01T00:00:42Z"}}})"},
      {"delete", R"({"kind":"Job","name":"a"})", "", "!Job is project-scoped: pass project", "", ""},
  };
  // Moves the clock by 42.9 seconds, while the expected stamp ends in :42: the fraction is cut
  // off, not rounded up to 43. It must come before the loop, as the request rows read this time.
  rig.clock->advance(std::chrono::milliseconds(42'900));
  for (const auto& c : cases) {
    std::size_t before = rig.sent();
    auto got = rig.call(c.tool, c.args);
    if (c.path.starts_with("!")) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().what(), c.path.substr(1));
      EXPECT_EQ(rig.sent(), before);
      continue;
    }
    ASSERT_TRUE(got) << c.args << ": " << got.error().what();
    // The server's answer is handed back as it came, for all three tools.
    EXPECT_EQ(*got, R"({"ok":1})");
    Request r = rig.last();
    EXPECT_EQ(r.Method, c.method) << c.args;
    EXPECT_EQ(r.Path, c.path) << c.args;
    EXPECT_EQ(r.Header.get("Content-Type"), c.contentType) << c.args;
    EXPECT_EQ(r.Body.value_or(""), c.body) << c.args;
    EXPECT_FALSE(r.Header.has("Idempotency-Key"));
  }
}

TEST(WriteTools, RecordPostsToPlainSubresources) {
  ToolRig rig;
  rig.answer(201, R"({"receipt":"r-1"})");
  // The args lack the opening brace, which the loop adds, but bring their own closing one.
  struct Case {
    std::string args;  // after the subresource
    std::string path;  // "!" + error
    std::string body;
  };
  // Both prefixes stop right after "subresource": so that a row goes on with the value. AgentRun
  // has a list of records to check against, Sandbox has none.
  const std::string run = R"("kind":"AgentRun","name":"r","project":"p","subresource":)";
  const std::string box = R"("kind":"Sandbox","name":"s","project":"p","subresource":)";
  const std::string plain = "!mcp: invalid arguments: subresource ";
  // Slashes at either end are dropped first: "/messages/" posts to messages, and "/" leaves an
  // empty text, which is refused. The kind's list is checked before the segments: "messages#x"
  // fails on the list for AgentRun and on the segment rule for Sandbox. "messages/../../jobs/x"
  // passes the list by its first segment and is then stopped by the segment rule. A percent sign
  // is refused, so an encoded ".." cannot slip by, while "?" is accepted and sent as %3F.
  const Case cases[] = {
      {run + R"("/messages/","body":{}})", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/messages", "{}"},
      {run + R"("messages"})", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/messages", "{}"},
      // A JSON null is a body as Go's raw message holds it.
      {run + R"("messages","body":null})", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/messages", "null"},
      {run + R"("team-controls","body":{"taskId":"t1","action":"Retry"},"idempotencyKey":"k"})",
       "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/team-controls", R"({"taskId":"t1","action":"Retry"})"},
      // The first or the last segment names the record.
      {run + R"("messages/m-1/replies","body":{}})",
       "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/messages/m-1/replies", "{}"},
      {run + R"("steps/4/messages","body":{}})", "/apis/kelvo.dev/v1/namespaces/p/agentruns/r/steps/4/messages", "{}"},
      {run + R"("steps","body":{}})", "!AgentRun takes records messages, team-controls", ""},
      // A kind without a list takes any subresource; each segment is
      // escaped, so nothing starts a query.
      {box + R"("retries?x=1/a\u00e9","body":{}})", "/apis/kelvo.dev/v1/namespaces/p/sandboxes/s/retries%3Fx=1/a%C3%A9",
       "{}"},
      {R"("kind":"AgentRun","name":"","project":"p","subresource":"messages","body":{}})",
       "/apis/kelvo.dev/v1/namespaces/p/agentruns/messages", "{}"},
      // Nothing climbs out of the object or reaches another one.
      {run + R"("messages/../../jobs/x","body":{}})", plain + "\"messages/../../jobs/x\" must be plain path segments",
       ""},
      {run + R"("messages/.","body":{}})", plain + "\"messages/.\" must be plain path segments", ""},
      {box + R"("a//b","body":{}})", plain + "\"a//b\" must be plain path segments", ""},
      {box + R"("/","body":{}})", plain + "\"\" must be plain path segments", ""},
      {run + R"("messages/%2e%2e","body":{}})", plain + "\"messages/%2e%2e\" must be plain path segments", ""},
      {run + R"("messages#x","body":{}})", "!AgentRun takes records messages, team-controls", ""},
      {box + R"("messages#x","body":{}})", plain + "\"messages#x\" must be plain path segments", ""},
      {box + R"("a b","body":{}})", plain + "\"a b\" must be plain path segments", ""},
      {box + R"("a\tb","body":{}})", plain + "\"a\\tb\" must be plain path segments", ""},
      {R"("kind":"Sandbox","name":"s","subresource":"x","body":{}})", "!Sandbox is project-scoped: pass project", ""},
      {R"("kind":"nope","name":"s","subresource":"x","body":{}})",
       "!unknown kind \"nope\": call api_resources for the list", ""},
  };
  for (const auto& c : cases) {
    std::size_t before = rig.sent();
    auto got = rig.call("record", "{" + c.args);
    if (c.path.starts_with("!")) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().what(), c.path.substr(1));
      EXPECT_EQ(rig.sent(), before);
      continue;
    }
    ASSERT_TRUE(got) << c.args << ": " << got.error().what();
    EXPECT_EQ(*got, R"({"receipt":"r-1"})");
    Request r = rig.last();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, c.path) << c.args;
    // The body goes out as the caller wrote it: taskId stays ahead of action, where a sorted
    // object would swap them. A body left out is sent as {}, unlike an explicit null.
    EXPECT_EQ(r.Body.value_or(""), c.body) << c.args;
    // The one row that names an idempotencyKey uses "k"; for the others the header must read as
    // empty.
    EXPECT_EQ(r.Header.get("Idempotency-Key"), c.args.find("idempotencyKey") != std::string::npos ? "k" : "");
  }
}

}  // namespace
}  // namespace kelvo::mcp
