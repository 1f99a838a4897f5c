/*
 * Checks the registry itself: which tools a scope list can see, the argument schemas built from
 * the catalogue, and how raw arguments are decoded before a tool runs. Catalogues are assembled by
 * hand, so a test picks which kind lists which tool without going through discovery. Tools such as
 * logs need two things to be visible: a kind that lists them and, where a scope list is present, a
 * scope that covers that kind. Call treats a tool hidden for either reason as unknown.
 */
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/json/nlohmann.h"
#include "internal/mcp/registry.h"
#include "tests/internal/mcp/fake_api.h"

namespace kelvo::mcp {
namespace {

using testing::FakeAPI;
using testing::reply;

// AgentRun lists `team` unless the second argument says otherwise; passing `{}` for it takes that
// tool out of the registry.
Catalog catalogOf(std::vector<std::string> jobTools, std::vector<std::string> runTools = {"team"}) {
  Kind job;
  job.KindName = "Job";
  job.Plural = "jobs";
  job.Singular = "job";
  job.Namespaced = true;
  job.Tools = std::move(jobTools);
  Kind run;
  run.KindName = "AgentRun";
  run.Plural = "agentruns";
  run.Namespaced = true;
  run.Tools = std::move(runTools);
  return Catalog({job, run});
}

Registry registry(Catalog c, std::shared_ptr<API> api = std::make_shared<FakeAPI>()) {
  auto r = NewRegistry(std::move(api), std::move(c), std::make_shared<FakeClock>(), true);
  // The streamed text is evaluated only when the check fails, so error() is not read on a success.
  EXPECT_TRUE(r) << r.error().what();
  return std::move(*r);
}

// Keeps the order it is given, so comparing the string checks order as well as membership.
std::string names(const std::vector<const Tool*>& tools) {
  std::string out;
  for (const Tool* t : tools) out += (out.empty() ? "" : " ") + t->Name;
  return out;
}

TEST(Registry, VisibilityByScopes) {
  Registry withKinds = registry(catalogOf({"logs"}));
  Registry empty = registry(Catalog());
  struct Case {
    const Registry* r;
    // Absent and empty differ: no list gates nothing, an empty list leaves just the tools that
    // need no scope.
    std::optional<std::vector<std::string>> scopes;
    std::string want;
  };
  const std::string all = "team whoami api_resources explain get describe events logs";
  const std::string ungated = "whoami api_resources explain";
  // `jobs:read` opens get, describe and logs, `agentruns:read` opens get, describe and team, since
  // logs and team follow the kind that lists them. events has a scope of its own and stays when
  // there are no kinds, while get and describe go. `jobs:write`, `Jobs:read` and `*:read` add
  // nothing to the ungated tools.
  const Case cases[] = {
      {&withKinds, std::nullopt, all},
      {&withKinds, std::vector<std::string>{}, ungated},
      {&withKinds, std::vector<std::string>{"*"}, all},
      {&withKinds, std::vector<std::string>{"*:read"}, ungated},
      {&withKinds, std::vector<std::string>{"jobs:read"}, "whoami api_resources explain get describe logs"},
      {&withKinds, std::vector<std::string>{"jobs:write"}, ungated},
      {&withKinds, std::vector<std::string>{"Jobs:read"}, ungated},
      {&withKinds, std::vector<std::string>{"events:read"}, "whoami api_resources explain events"},
      {&withKinds, std::vector<std::string>{"agentruns:read"}, "team whoami api_resources explain get describe"},
      // No kind lists logs or team: not even an absent list shows them.
      {&empty, std::nullopt, "whoami api_resources explain events"},
  };
  for (const auto& c : cases) {
    Scopes s = c.scopes ? Scopes(*c.scopes) : Scopes();
    EXPECT_EQ(names(c.r->Tools(s)), c.want) << (c.scopes ? nlohmann::json(*c.scopes).dump() : "absent");
  }
  Registry noTeam = registry(catalogOf({}, {}));
  EXPECT_EQ(noTeam.Lookup("team", Scopes()), nullptr);
  auto call = noTeam.Call({}, "team", Scopes(), "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().what(), "unknown tool \"team\"");
  // The message quotes the name with escapes, so the tab appears as `\t`.
  EXPECT_EQ(withKinds.Call({}, "nope\t", Scopes(), "").error().what(), "unknown tool \"nope\\t\"");
  // Hidden by the scopes is the same as missing.
  EXPECT_EQ(withKinds.Call({}, "logs", Scopes({"jobs:write"}), "{}").error().what(), "unknown tool \"logs\"");
}

TEST(Registry, SchemasOfTheReadTools) {
  Registry r = registry(catalogOf({"logs"}));
  // Sorted, although the catalogue was given Job first. It is not narrowed per tool: team offers
  // Job too, and that choice is refused when the call runs.
  const std::string kindEnum = R"("enum":["AgentRun","Job"])";
  const std::map<std::string, std::string> want = {
      {"team", R"({"type":"object","properties":{
          "kind":{"type":"string","description":"kind, plural or short name, from api_resources",)" + kindEnum + R"(},
          "name":{"type":"string","description":"object name"},
          "project":{"type":"string","description":"project of a project-scoped kind"}},
        "required":["kind","name"],"additionalProperties":false})"},
      {"whoami", R"({"type":"object","properties":{},"additionalProperties":false})"},
      {"api_resources", R"({"type":"object","properties":{"category":{"type":"string"}},"additionalProperties":false})"},
      {"explain", R"({"type":"object","properties":{"kind":{"type":"string",)" + kindEnum +
                      R"(}},"required":["kind"],"additionalProperties":false})"},
      {"get", R"({"type":"object","properties":{"kind":{"type":"string",)" + kindEnum + R"(},
          "name":{"type":"string","description":"omit to list"},"project":{"type":"string"},
          "labelSelector":{"type":"string"},"fieldSelector":{"type":"string"},"allProjects":{"type":"boolean"},
          "limit":{"type":"integer"},"continue":{"type":"string"}},
        "required":["kind"],"additionalProperties":false})"},
      {"events", R"({"type":"object","properties":{"kind":{"type":"string",)" + kindEnum + R"(},
          "name":{"type":"string"},"project":{"type":"string"},
          "type":{"type":"string","description":"Normal or Warning"}},"additionalProperties":false})"},
      {"logs", R"({"type":"object","properties":{
          "kind":{"type":"string","description":"kind, plural or short name, from api_resources",)" + kindEnum + R"(},
          "name":{"type":"string","description":"object name"},
          "project":{"type":"string","description":"project of a project-scoped kind"},
          "tailLines":{"type":"integer","description":"at most 2000"},"sinceSeconds":{"type":"integer"},
          "attempt":{"type":"integer"},"index":{"type":"integer"}},
        "required":["kind","name"],"additionalProperties":false})"},
  };
  for (const Tool* t : r.Tools(Scopes())) {
    // describe takes the same arguments as team. For a tool without a row at() throws, so a tool
    // that becomes visible here needs its schema in the table.
    std::string expected = t->Name == "describe" ? want.at("team") : want.at(t->Name);
    // Parsing both sides drops the line breaks of the literals, while ordered_json still compares
    // key order.
    EXPECT_EQ(nlohmann::ordered_json::parse(t->Schema.json()), nlohmann::ordered_json::parse(expected)) << t->Name;
    EXPECT_TRUE(t->Annotations.readOnly && t->Annotations.idempotent) << t->Name;
    EXPECT_EQ(t->Annotations.json(), R"({"idempotentHint":true,"readOnlyHint":true})");
  }
  // No enumeration from an empty catalogue.
  Registry bare = registry(Catalog());
  // An `enum` with no entries would match no value, so the keyword itself is left out.
  EXPECT_EQ(bare.Lookup("explain", Scopes())->Schema.json(),
            R"({"type":"object","properties":{"kind":{"type":"string"}},"required":["kind"],"additionalProperties":false})");
  // The read tools' annotations above show neither destructive nor openWorld, which appear once
  // set; the other two are written even when false.
  Annotations hints;
  hints.destructive = true;
  hints.openWorld = true;
  EXPECT_EQ(hints.json(), R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})");
}

// Arguments decode as Go's JSON reader decodes them, and never reach the
// platform when they do not.
TEST(Registry, ArgumentDecoding) {
  auto api = std::make_shared<FakeAPI>();
  // Echoes the path, so the result reveals which kind, project and name were decoded.
  api->answer = [](const Request& req) -> Result<Response> { return reply(200, "{\"path\":\"" + req.Path + "\"}"); };
  Registry r = registry(catalogOf({"logs"}), api);
  struct Case {
    std::string tool;
    std::string args;
    std::string want;  // result, or "!" + error
  };
  // Empty text and `null` both count as no arguments. Unknown keys are ignored although the
  // schemas set additionalProperties to false, and keys match in any letter case. `limit` takes
  // integer text only: `1e3` is refused although its value is 1000, and so is the string "5". The
  // cause follows the error class on a second line.
  const Case cases[] = {
      {"whoami", "", R"({"path":"/auth/whoami"})"},
      {"whoami", "null", R"({"path":"/auth/whoami"})"},
      {"whoami", R"({"unknown":1})", R"({"path":"/auth/whoami"})"},
      {"get", R"({"KIND":"Job","Project":"p","NAME":"a"})", R"({"path":"/apis/kelvo.dev/v1/namespaces/p/jobs/a"})"},
      {"get", R"({"kind":"Job","project":"p","limit":"5"})",
       "!mcp: invalid arguments\njson: cannot unmarshal string into Go struct field getIn.limit of type int64"},
      {"get", R"({"kind":"Job","project":"p","limit":5.5})",
       "!mcp: invalid arguments\njson: cannot unmarshal number 5.5 into Go struct field getIn.limit of type int64"},
      {"get", R"({"kind":"Job","project":"p","limit":1e3})",
       "!mcp: invalid arguments\njson: cannot unmarshal number 1e3 into Go struct field getIn.limit of type int64"},
      {"get", "[]", "!mcp: invalid arguments\njson: cannot unmarshal array into Go value of type getIn"},
      {"get", "{", "!mcp: invalid arguments\nunexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Taken for each row because accepted rows send a request; a refused one must leave the count
    // as it was.
    std::size_t before = api->seen().size();
    auto got = r.Call({}, c.tool, Scopes(), c.args);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().what(), c.want.substr(1));
      EXPECT_TRUE(got.error().is(errInvalidArguments()));
      EXPECT_EQ(api->seen().size(), before) << c.args;
    } else {
      ASSERT_TRUE(got) << c.args << ": " << got.error().what();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A default Scopes grants what is asked, an empty list nothing. `*` counts only as a whole entry,
// not as a pattern, so `*:read` does not cover `jobs:read`.
TEST(Scopes, HasIsExactOrStar) {
  EXPECT_TRUE(Scopes().Has("anything"));
  EXPECT_FALSE(Scopes(std::vector<std::string>{}).Has("jobs:read"));
  EXPECT_TRUE(Scopes({"*"}).Has("jobs:write"));
  EXPECT_FALSE(Scopes({"*:read"}).Has("jobs:read"));
  EXPECT_FALSE(Scopes({"Jobs:read"}).Has("jobs:read"));
  EXPECT_TRUE(Scopes({"x", "jobs:read"}).Has("jobs:read"));
}

}  // namespace
}  // namespace kelvo::mcp
