/*
 * Drives the label, annotate, patch and delete commands against an emulated server and checks both
 * the requests sent and the objects left behind. Label changes are first tested alone through
 * metadataPatch, then end to end, where the merge patch in the journal is compared with the stored
 * job. The delete tests cover choosing objects, the propagation policy and waiting for removal;
 * the waiting test runs the command on a second thread and steers it through the server's journal
 * and a manual clock. Exit codes carry meaning throughout: 2 for usage errors, 1 for failed
 * requests and 124 for a time-out.
 */
#include "internal/cli/patch.h"
#include "internal/json/nlohmann.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::requestsTo;
using ::testing::HasSubstr;

// A null finalizers argument leaves the key out. A braced list such as {"kelvo.dev/cleanup"}
// becomes a JSON array, which is what keeps a deleted job in place in the waiting test.
json patchJob(const std::string& name, json finalizers = nullptr) {
  json j = {{"apiVersion", "kelvo.dev/v1"},
            {"kind", "Job"},
            {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"team", "nlp"}}}}},
            {"spec", {{"image", "x"}}}};
  if (!finalizers.is_null()) j["metadata"]["finalizers"] = finalizers;
  return j;
}

TEST(MetadataPatch, Changes) {
  // The first equals sign splits key from value, so a=b=c gives a the value b=c. A trailing dash
  // removes a key only when there is no equals sign: a- gives null, but a=b- sets the value b-.
  // For a repeated key the last change wins, and one malformed change fails the whole list.
  struct Case {
    std::vector<std::string> changes;
    std::string patch;  // or the error
  } cases[] = {
      {{"a=b"}, R"({"metadata":{"labels":{"a":"b"}}})"},
      {{"a=b-"}, R"({"metadata":{"labels":{"a":"b-"}}})"},
      {{"a-"}, R"({"metadata":{"labels":{"a":null}}})"},
      {{"a="}, R"({"metadata":{"labels":{"a":""}}})"},
      {{"a=b=c"}, R"({"metadata":{"labels":{"a":"b=c"}}})"},
      {{"=x"}, R"({"metadata":{"labels":{"":"x"}}})"},
      {{"z=1", "a=2", "z-"}, R"({"metadata":{"labels":{"a":"2","z":null}}})"},
      {{"a=<&>"}, R"({"metadata":{"labels":{"a":"\u003c\u0026\u003e"}}})"},
      {{"a=1", "nope"}, "\"nope\" is not KEY=VALUE or KEY-"},
  };
  for (const auto& c : cases) {
    auto p = metadataPatch("labels", c.changes);
    EXPECT_EQ(p ? *p : std::string(p.error().what()), c.patch) << c.changes.back();
  }
}

TEST(Label, SendsASortedMergePatchAndPrintsTheVerb) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(patchJob("x")));
  // The arguments arrive as tier, team, a and leave as a, team, tier, so the body does not depend
  // on the order typed. The null for team makes the merge patch delete that label from the stored
  // job.
  ASSERT_EQ(e.run({"label", "job/x", "tier=gold", "team-", "a=1"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x labeled\n");
  auto p = requestsTo(*e.server, "PATCH");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].body, R"({"metadata":{"labels":{"a":"1","team":null,"tier":"gold"}}})");
  EXPECT_EQ(p[0].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(p[0].queryValue("fieldManager"), "kelvo");
  EXPECT_EQ(p[0].query.find("dryRun"), std::string::npos);
  auto obj = *e.server->get("kelvo.dev/v1", "Job", "default", "x");
  EXPECT_EQ(obj["metadata"]["labels"], json({{"a", "1"}, {"tier", "gold"}}));

  e.out->clear();
  ASSERT_EQ(e.run({"annotate", "job/x", "note=hi"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x annotated\n");
  EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["metadata"]["annotations"]["note"], "hi");
}

TEST(Label, UsageErrorsComeBeforeAnyRequest) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(patchJob("x")));
  ASSERT_TRUE(e.server->put(patchJob("y")));
  // The journal is emptied here so that the later check for no requests speaks only of the
  // commands under test.
  e.server->clearJournal();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"label", "job/x"}, "requires at least 2 arg(s), only received 1"},
      {{"label", "job/x", "a=1", "b"}, "\"b\" is not KEY=VALUE or KEY-"},
      {{"patch", "job/x", "--type", "strategic"}, "--type must be merge or json"},
      {{"patch", "job/x"}, "--patch is required"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 2) << c.message;
    EXPECT_EQ(e.err->str(), "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(e.server->journal().empty());
  // Two objects where one is wanted: a usage error after the lookup.
  e.err->clear();
  EXPECT_EQ(e.run({"patch", "job/x", "job/y", "--patch", "{}"}), 2);
  EXPECT_EQ(e.err->str(), "Error: expected one KIND/NAME, got 2 objects\n");
  // The lookups have already reached the server by now, so this checks for the absence of PATCH
  // requests rather than for an empty journal.
  EXPECT_TRUE(requestsTo(*e.server, "PATCH").empty());
}

TEST(Patch, MergeAndJSONPatchesPassThroughAsWritten) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(patchJob("x")));
  ASSERT_EQ(e.run({"patch", "job/x", "--patch", R"({"spec":{"maxCostUSD":"50.00"}})"}), 0) << e.err->str();
  // KIND and NAME as two arguments select the same job as KIND/NAME does.
  ASSERT_EQ(e.run({"patch", "job", "x", "--type", "json", "--patch", R"([{"op":"remove","path":"/spec/image"}])"}), 0)
      << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x patched\njob/x patched\n");
  auto p = requestsTo(*e.server, "PATCH");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(p[1].header("Content-Type"), "application/json-patch+json");
  EXPECT_EQ(p[1].body, R"([{"op":"remove","path":"/spec/image"}])");
  // The job began with only image in its spec. The merge patch added maxCostUSD and the JSON patch
  // removed image, which leaves the one field.
  EXPECT_EQ((*e.server->get("kelvo.dev/v1", "Job", "default", "x"))["spec"], json({{"maxCostUSD", "50.00"}}));
  // The server judges the document.
  e.err->clear();
  // The document has the wrong shape for its type, yet the exit code is 1 and not 2, because the
  // refusal comes from the server rather than from checking the arguments.
  EXPECT_EQ(e.run({"patch", "job/x", "--type", "json", "--patch", "{}"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("a JSON patch must be a JSON array"));
  EXPECT_EQ(e.run({"patch", "job/missing", "--patch", "{}"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("jobs \"missing\" not found"));
}

TEST(Delete, NamedObjectsManifestsAndSelectors) {
  EmulatedApp e;
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(e.server->put(patchJob(n)));
  // A missing object fails the whole command before anything is deleted.
  EXPECT_EQ(e.run({"delete", "job/a", "job/missing"}), 1);
  EXPECT_THAT(e.err->str(), HasSubstr("jobs \"missing\" not found"));
  EXPECT_TRUE(requestsTo(*e.server, "DELETE").empty());
  // This can print job/a as deleted only because the failed command before it left that job alone.
  // The missing job is skipped without a line of its own.
  ASSERT_EQ(e.run({"delete", "job/a", "job/missing", "--ignore-not-found"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/a deleted\n");

  e.out->clear();
  std::string manifest = e.home + "/b.json";
  {
    FILE* f = std::fopen(manifest.c_str(), "w");
    // The manifest names no namespace, so the command has to fall back to the default one, where
    // job b was stored.
    std::fputs(R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"b"}})", f);
    std::fclose(f);
  }
  ASSERT_EQ(e.run({"delete", "-f", manifest}), 0) << e.err->str();
  // Jobs a and b are gone by now, so the selector matches only c although all three carried
  // team=nlp. Output is not cleared between the two runs, hence the two lines in one comparison.
  ASSERT_EQ(e.run({"delete", "jobs", "-l", "team=nlp"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/b deleted\njob/c deleted\n");
  EXPECT_TRUE(e.server->list("kelvo.dev/v1", "Job").empty());
}

TEST(Delete, NeverDeletesAWholeKindByAccident) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(patchJob("a")));
  e.server->clearJournal();
  // A selector without a kind is not enough, and neither is a kind alone. An empty -l value counts
  // as no selector, so an unset shell variable cannot turn the command into a delete of each job.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"delete"}, "specify KIND/NAME or -f FILE"},
      {{"delete", "-l", "team=nlp"}, "specify KIND/NAME or -f FILE"},
      {{"delete", "jobs"}, "resource(s) were provided, but no name was specified"},
      {{"delete", "jobs", "-l", ""}, "resource(s) were provided, but no name was specified"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), 2);
    EXPECT_EQ(e.err->str(), "Error: " + c.message + "\n");
  }
  EXPECT_TRUE(e.server->journal().empty());
  EXPECT_EQ(e.server->list("kelvo.dev/v1", "Job").size(), 1u);
}

TEST(Delete, CascadeSelectsThePropagationPolicy) {
  EmulatedApp e;
  struct Case {
    std::vector<std::string> flags;
    std::string policy;
  } cases[] = {
      {{}, "Background"},
      {{"--cascade=orphan"}, "Orphan"},
      {{"--cascade", "foreground"}, "Foreground"},
      {{"--cascade=background"}, "Background"},
      {{"--cascade=orphen"}, "Background"},
  };
  for (const auto& c : cases) {
    // The previous round deleted the job, so it is stored again each time. Clearing the journal
    // then keeps the count of DELETE requests at one per round.
    ASSERT_TRUE(e.server->put(patchJob("x")));
    e.server->clearJournal();
    std::vector<std::string> args = {"delete", "job/x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ASSERT_EQ(e.run(args), 0) << e.err->str();
    auto d = requestsTo(*e.server, "DELETE");
    ASSERT_EQ(d.size(), 1u);
    json body = json::parse(d[0].body);
    EXPECT_EQ(body["propagationPolicy"], c.policy);
    EXPECT_EQ(body.size(), 3u) << d[0].body;  // kind, apiVersion and the policy only
    EXPECT_EQ(d[0].header("Idempotency-Key"), "");
    EXPECT_EQ(d[0].query.find("fieldManager"), std::string::npos);
  }
}

TEST(Delete, WaitsForEachObjectToGo) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(patchJob("held", {"kelvo.dev/cleanup"})));
  // The command's thread writes this variable and the test reads it only after join, which is what
  // makes the plain int free of a data race.
  int code = -1;
  std::thread t([&] { code = e.run({"delete", "job/held", "--wait"}); });
  // The object stays, marked, until its finalizer is removed.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    // A watch request shows that the command has sent its delete and is now waiting, so the empty
    // output checked next means it is holding back its line, not that it has yet to start.
    for (auto& r : e.server->journal())
      if (r.queryValue("watch") == "true") return true;
    return false;
  }));
  EXPECT_EQ(e.out->str(), "");
  auto held = e.server->get("kelvo.dev/v1", "Job", "default", "held");
  ASSERT_TRUE(held);
  EXPECT_TRUE((*held)["metadata"].contains("deletionTimestamp"));
  // Removing the object directly on the server plays the part of the finalizer finishing, and lets
  // the waiting command end.
  e.server->remove("kelvo.dev/v1", "Job", "default", "held");
  t.join();
  EXPECT_EQ(code, 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/held deleted\n");

  // A time-out ends with 124, and that object's line is not printed.
  e.out->clear();
  ASSERT_TRUE(e.server->put(patchJob("stuck", {"kelvo.dev/cleanup"})));
  // The watch from the first half is still in the journal and would satisfy the next wait at once,
  // before the second command had got that far.
  e.server->clearJournal();
  std::thread t2([&] { code = e.run({"delete", "job/stuck", "--wait", "--timeout", "2m"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] {
    for (auto& r : e.server->journal())
      if (r.queryValue("watch") == "true") return true;
    return false;
  }));
  // The time-out must be registered with the manual clock before time moves. If the clock advanced
  // first, the two minutes would be counted from the later time and the command would go on
  // waiting.
  ASSERT_TRUE(e.clock->waitForPending(1));
  e.clock->advance(std::chrono::minutes(2));
  t2.join();
  EXPECT_EQ(code, 124);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "Error: timed out waiting for jobs/stuck to be deleted\n");
}

}  // namespace
}  // namespace kelvo::cli
