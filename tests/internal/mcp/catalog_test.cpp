/*
 * Follows the catalog of kinds from discovery to use. Discover fetches the resource list and then
 * the OpenAPI document, whose extensions can replace the tools, states and requests of a kind; the
 * resulting Catalog looks kinds up by word, and a Kind builds paths and scopes and says which
 * tools it supports. The first document is required and the second optional, so their failures are
 * tested separately. Requests go to a FakeAPI, which answers by path with 404 for a path it does
 * not know.
 */
#include <gtest/gtest.h>

#include "internal/mcp/api.h"
#include "tests/internal/mcp/fake_api.h"

namespace kelvo::mcp {
namespace {

using testing::FakeAPI;
using testing::reply;

// Tools, States, Requests and Records stay empty; a test that needs them sets them afterwards.
Kind kind(std::string name, std::string plural, std::string singular, std::vector<std::string> shortNames,
          bool namespaced = true) {
  Kind k;
  k.KindName = std::move(name);
  k.Plural = std::move(plural);
  k.Singular = std::move(singular);
  k.ShortNames = std::move(shortNames);
  k.Namespaced = namespaced;
  return k;
}

TEST(Catalog, LookupLowerCasesTheWordOnly) {
  // Job and Sandbox both claim the short name "j", and the Sandbox entry carries capitals in its
  // plural, singular and short name on purpose.
  Catalog c({kind("Job", "jobs", "job", {"kj", "j"}), kind("Sandbox", "Sandboxes", "Sandbox", {"SB", "j"}),
             kind("Pool", "pools", "pool", {}, false)});
  struct Case {
    std::string word;
    std::string want;  // empty: a miss
  };
  const Case cases[] = {
      {"JOB", "Job"},      {"Job", "Job"},        {"jobs", "Job"},  {"Jobs", "Job"},   {"job", "Job"},
      {"kj", "Job"},       {"KJ", "Job"},         {"j", "Job"},     {"sandbox", "Sandbox"},
      // The entry's plural, singular and short names are compared as they
      // stand: capitals there never match.
      {"Sandboxes", ""},   {"sb", ""},            {"SB", ""},       {"pool", "Pool"},  {"", ""},
  };
  for (const auto& c2 : cases) {
    // "j" goes to Job, the first entry that has it. "sandbox" can only match through the kind
    // name, which is therefore compared in lower case, since the entry's singular is "Sandbox".
    auto k = c.Lookup(c2.word);
    if (c2.want.empty()) {
      ASSERT_FALSE(k) << c2.word;
      EXPECT_EQ(k.error().what(), "unknown kind \"" + c2.word + "\": call api_resources for the list");
    } else {
      ASSERT_TRUE(k) << c2.word;
      EXPECT_EQ((*k)->KindName, c2.want) << c2.word;
    }
  }
  // The word is quoted with escapes, so a quote or line break in it cannot end the quoted part or
  // split the message.
  EXPECT_EQ(c.Lookup("a\"b\n").error().what(), "unknown kind \"a\\\"b\\n\": call api_resources for the list");
  // Names come back sorted, not in the order given to the constructor, where Sandbox stands before
  // Pool.
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"Job", "Pool", "Sandbox"}));
}

TEST(Catalog, PathsEscapeAndRefuseDotSegments) {
  Kind job = kind("Job", "jobs", "job", {});
  Kind pool = kind("Pool", "pools", "pool", {}, false);
  struct Case {
    const Kind* k;
    std::string project, name;
    std::vector<std::string> segments;
    std::string want;  // "!" + message for an error
  };
  const Case cases[] = {
      {&job, "p/q", "a?b", {"log"}, "/apis/kelvo.dev/v1/namespaces/p%2Fq/jobs/a%3Fb/log"},
      {&job, "p", "", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs"},
      {&pool, "ignored", "gpu", {}, "/apis/kelvo.dev/v1/pools/gpu"},
      {&pool, "", "", {}, "/apis/kelvo.dev/v1/pools"},
      {&job, "", "a", {}, "!Job is project-scoped: pass project"},
      // Beyond "/" and "?": nothing the server would read as more path,
      // a query, a fragment or an escape.
      {&job, "p", "a#b c%2F", {}, "/apis/kelvo.dev/v1/namespaces/p/jobs/a%23b%20c%252F"},
      {&job, "p", "..", {"log"}, "!name \"..\" cannot be a path segment"},
      {&job, ".", "a", {}, "!project \".\" cannot be a path segment"},
      {&job, "p", "a", {".."}, "!segment \"..\" cannot be a path segment"},
      {&job, "p", "a..b", {"..."}, "/apis/kelvo.dev/v1/namespaces/p/jobs/a..b/..."},
  };
  for (const auto& c : cases) {
    // The percent sign is escaped as well: "c%2F" becomes "c%252F", so a server that decodes once
    // gets the name back and sees no slash. Only a part that is exactly "." or ".." is refused,
    // because URL handling may resolve it to another path; "a..b" and "..." are ordinary names. A
    // cluster-scoped kind ignores the project, so only Job fails without one.
    auto p = c.k->Path(c.project, c.name, c.segments);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(p) << c.want;
      EXPECT_EQ(p.error().what(), c.want.substr(1));
    } else {
      ASSERT_TRUE(p) << p.error().what();
      EXPECT_EQ(*p, c.want);
    }
  }
  EXPECT_EQ(job.Scope(false), "jobs:read");
  EXPECT_EQ(job.Scope(true), "jobs:write");
}

TEST(Catalog, SupportsUniversalToolsAndTheKindsOwn) {
  Kind k = kind("Job", "jobs", "job", {});
  k.Tools = {"logs"};
  for (const char* w : {"get", "events", "whoami", "explain", "describe", "api_resources", "logs"}) {
    EXPECT_TRUE(k.Supports(w)) << w;
  }
  // Tools outside the universal set count only if the kind lists them, and the comparison is
  // case-sensitive: "logs" is supported above and "Logs" is not.
  for (const char* w : {"team", "wait", "", "Logs"}) EXPECT_FALSE(k.Supports(w)) << w;
}

TEST(Discover, DropsSubresourcesAndTakesTheOpenAPIExtensions) {
  FakeAPI api;
  api.byPath["/apis/kelvo.dev/v1"] = reply(200, testing::kDiscovery);
  // Job: tools without states replace both; AgentRun: no extension, stays;
  // the key case of the extension's lists does not matter.
  api.byPath["/openapi/v3/apis/kelvo.dev/v1"] = reply(200, R"({"components":{"schemas":{
    "Job":{"type":"object","x-kelvo-mcp":{"Tools":["logs","exec"],"requests":["restart"]}},
    "dev.kelvo.v1.AgentRun":{"x-kelvo-mcp":{"tools":["nothing"]}}}}})");
  auto cat = Discover({}, api);
  ASSERT_TRUE(cat) << cat.error().what();
  // The document lists four resources; "jobs/log" is a subresource and is dropped, although its
  // kind is Job too.
  ASSERT_EQ(cat->kinds().size(), 3u);
  const Kind& job = cat->kinds()[0];
  EXPECT_EQ(job.Plural, "jobs");
  EXPECT_EQ(job.Tools, (std::vector<std::string>{"logs", "exec"}));
  // Discovery gave Job the state "Suspended". The extension names tools but no states, and the old
  // states do not survive beside the new tools.
  EXPECT_TRUE(job.States.empty());
  EXPECT_EQ(job.Requests, (std::vector<std::string>{"restart"}));
  EXPECT_EQ(job.ShortNames, (std::vector<std::string>{"kj"}));
  const Kind& run = cat->kinds()[1];
  // The schema "dev.kelvo.v1.AgentRun" does carry an extension, but its long name does not match
  // the kind, so the tools from discovery remain.
  EXPECT_EQ(run.Tools, (std::vector<std::string>{"team", "logs"}));
  EXPECT_EQ(run.Records, (std::vector<std::string>{"messages"}));
  EXPECT_EQ(cat->kinds()[2].KindName, "Pool");
  EXPECT_FALSE(cat->kinds()[2].Namespaced);
  auto seen = api.seen();
  // Two requests in order: the discovery document, then the OpenAPI one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Method, "GET");
  EXPECT_FALSE(seen[0].Body);
}

TEST(Discover, OpenAPIFailuresLeaveDiscoveryAsItIs) {
  const std::string kinds[] = {
      "",  // 404 from the fake
      "not json",
      R"({"components":{"schemas":{"Job":{"x-kelvo-mcp":{"tools":"logs"}}}}})",
      R"({"components":[]})",
  };
  for (const auto& doc : kinds) {
    FakeAPI api;
    api.byPath["/apis/kelvo.dev/v1"] = reply(200, testing::kDiscovery);
    if (!doc.empty()) api.byPath["/openapi/v3/apis/kelvo.dev/v1"] = reply(200, doc);
    auto cat = Discover({}, api);
    ASSERT_TRUE(cat) << doc;
    // In the third document "tools" is a string where a list is expected. It is ignored as a
    // whole, so "wait" is still there next to "logs".
    EXPECT_EQ(cat->kinds()[0].Tools, (std::vector<std::string>{"logs", "wait"})) << doc;
    EXPECT_EQ(cat->kinds()[0].States, (std::vector<std::string>{"Suspended"})) << doc;
  }
}

TEST(Discover, FailuresOfTheDocumentEndIt) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {500, R"({"reason":"InternalError","message":"boom","fix":"retry later"})",
       "discovery: 500 InternalError: boom (fix: retry later)"},
      {200, "[1]", "discovery: json: cannot unmarshal array into Go value of type resourceList"},
      {200, "{", "discovery: unexpected end of JSON input"},
  };
  // Without the resource list there is no catalog, so a bad status, a wrong JSON type and a cut
  // document are all errors here, each prefixed with "discovery: ".
  for (const auto& c : cases) {
    FakeAPI api;
    api.byPath["/apis/kelvo.dev/v1"] = reply(c.status, c.body);
    auto cat = Discover({}, api);
    ASSERT_FALSE(cat) << c.body;
    EXPECT_EQ(cat.error().what(), c.want);
  }
  FakeAPI down;
  // answer takes precedence over the table and fails the call itself, so there is no status to
  // report, only the transport's message.
  down.answer = [](const Request&) -> Result<Response> { return fail(newError("dial tcp: connection refused")); };
  EXPECT_EQ(Discover({}, down).error().what(), "discovery: dial tcp: connection refused");
}

TEST(StatusError, OnlyOutside200To299) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: no error
  };
  const Case cases[] = {
      {200, "", ""},
      {299, "x", ""},
      {199, "", "199 : "},
      {300, "", "300 : "},
      {404, R"({"reason":"NotFound","message":"jobs \"a\" not found","fix":"kelvo get jobs"})",
       "404 NotFound: jobs \"a\" not found (fix: kelvo get jobs)"},
      {502, "  bad gateway\n", "502 : bad gateway"},
      {403, R"({"reason":"Forbidden","message":""})", "403 Forbidden: {\"reason\":\"Forbidden\",\"message\":\"\"}"},
  };
  for (const auto& c : cases) {
    // The text is the status, the reason and the message, with the fix in brackets if there is
    // one. When the message is missing or empty the trimmed body takes its place, and without a
    // reason the space before the colon remains, as in "502 : bad gateway".
    auto st = statusError(reply(c.status, c.body));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.status;
      continue;
    }
    ASSERT_FALSE(st) << c.status;
    EXPECT_EQ(st.error().what(), c.want);
    const Error* e = st.error().as<Error>();
    ASSERT_NE(e, nullptr);
    // The status stays available as a number, so callers need not parse the message.
    EXPECT_EQ(e->Status, c.status);
  }
}

}  // namespace
}  // namespace kelvo::mcp
