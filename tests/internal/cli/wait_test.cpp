/*
 * Tests the wait command at two levels: waitMatcher, which turns a --for text into a predicate
 * over an object's JSON, and the whole command run against an emulated server. The command tests
 * store a job, run the command and compare its exit code, stdout and stderr. Where the command has
 * to block, it runs on a second thread, and the test holds back until the server has seen the
 * watch request before it removes the job or moves the clock. Time comes from the app's emulated
 * clock, so half an hour passes without real waiting.
 */
#include "internal/cli/wait.h"
#include "internal/json/nlohmann.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/core/exit.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::usageError;

using nlohmann::json;
using testing::EmulatedApp;
using testing::watchOpened;

TEST(WaitMatcher, Forms) {
  // One condition is True and one is False, so both outcomes can be asked for. The number and the
  // boolean show that jsonpath results are compared in text form: count 3 matches "=3" and ok
  // matches "=true".
  json ready = json::parse(R"({"status":{"phase":"Succeeded","count":3,"ok":true,
                                "conditions":[{"type":"Ready","status":"True"},{"type":"Scheduled","status":"False"}]}})");
  struct Case {
    std::string forText;
    bool matches;
  } cases[] = {
      {"condition=Ready", true},
      {"condition=Ready=", true},
      {"condition=ready=true", true},
      {"condition=Scheduled", false},
      {"condition=Scheduled=false", true},
      {"condition=Missing", false},
      {"jsonpath='{.status.phase}=Succeeded'", true},
      {"jsonpath={.status.phase}=Succeeded", true},
      {"jsonpath={.status.phase}=\"Succeeded\"", true},
      {"jsonpath={.status.phase}=succeeded", false},
      {"jsonpath={.status.count}=3", true},
      {"jsonpath={.status.ok}=true", true},
      {"jsonpath={.status.nothing}=x", false},
  };
  // A condition without a value, or with an empty one, is compared with true, and letter case is
  // ignored: "ready=true" matches Ready/True. A jsonpath value is case-sensitive, so "succeeded"
  // does not match "Succeeded", and a path that finds nothing is a non-match, not an error.
  for (const auto& c : cases) {
    auto m = waitMatcher(c.forText);
    ASSERT_TRUE(m) << c.forText << ": " << m.error().what();
    // The result and the function inside it are checked apart, because a successful parse can
    // still hold an empty function, as "delete" does below.
    ASSERT_TRUE(static_cast<bool>(*m)) << c.forText;
    EXPECT_EQ((*m)(ready), c.matches) << c.forText;
  }
  // A deletion has no predicate over an object, so success comes with an empty function. A caller
  // must test it before calling, since an empty std::function throws.
  auto del = waitMatcher("delete");
  ASSERT_TRUE(del);
  EXPECT_FALSE(static_cast<bool>(*del));
  // No list of conditions, or one of another type, counts as empty.
  EXPECT_FALSE((*waitMatcher("condition=Ready"))(json::parse(R"({"status":{"conditions":"Ready"}})")));
}

TEST(WaitMatcher, UsageErrors) {
  struct Case {
    std::string forText;
    std::string err;
  } cases[] = {
      {"", "--for must be condition=NAME, jsonpath='{...}'=VALUE or delete"},
      {"deleted", "--for must be condition=NAME, jsonpath='{...}'=VALUE or delete"},
      {"jsonpath=.status.phase=x", "--for=jsonpath needs '{.path}'=VALUE"},
      {"jsonpath={.status[x}=y", "--for: "},
  };
  for (const auto& c : cases) {
    auto m = waitMatcher(c.forText);
    ASSERT_FALSE(m) << c.forText;
    EXPECT_NE(m.error().as<usageError>(), nullptr) << c.forText;
    // rfind with position 0 can match only at the start, so this is a prefix test. The unclosed
    // bracket case pins just "--for: " and leaves the detail after it free.
    EXPECT_EQ(m.error().what().rfind(c.err, 0), 0u) << m.error().what();
  }
}

// The version, kind, namespace and name must stay equal to the arguments of the remove calls
// below. The job has no conditions, so a wait for condition=Ready cannot be met by it.
json waitJob(const std::string& phase) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Job"},
          {"metadata", {{"name", "x"}, {"namespace", "default"}}},
          {"status", {{"phase", phase}}}};
}

TEST(WaitCmd, ConditionMetPrintsOneLine) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(waitJob("Succeeded")));
  EXPECT_EQ(e.run({"wait", "job/x", "--for=jsonpath={.status.phase}=Succeeded"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "job/x condition met\n");
  EXPECT_FALSE(watchOpened(*e.server));
  // Output piles up across runs of one app, so it is cleared before the two-argument form is
  // checked against the same line.
  e.out->clear();
  EXPECT_EQ(e.run({"wait", "job", "x", "--for", "jsonpath={.status.phase}=\"Succeeded\""}), 0);
  EXPECT_EQ(e.out->str(), "job/x condition met\n");
}

TEST(WaitCmd, TimesOutWith124AfterTheDefaultHalfHour) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(waitJob("Running")));
  // -1 is no exit code expected here, so finding it unchanged after 29 minutes shows that the
  // command is still waiting. One more minute makes 30, the default timeout, and the code becomes
  // 124.
  int code = -1;
  std::thread t([&] { code = e.run({"wait", "job/x", "--for=condition=Ready"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  e.clock->advance(std::chrono::minutes(29));
  EXPECT_EQ(code, -1);
  e.clock->advance(std::chrono::minutes(1));
  t.join();
  EXPECT_EQ(code, 124);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "Error: timed out waiting for job/x\n");
}

// With 0s the first look at the object still counts: a met condition gives 0, an unmet one gives
// 124, and neither opens a watch. The timeout text names job/x for a condition but the plural
// jobs/x for a deletion.
TEST(WaitCmd, AZeroTimeoutChecksOnceThenTimesOut) {
  struct Case {
    std::string phase, forText;
    int code;
    std::string out, err;
  } cases[] = {
      {"Succeeded", "--for=jsonpath={.status.phase}=Succeeded", 0, "job/x condition met\n", ""},
      {"Running", "--for=jsonpath={.status.phase}=Succeeded", 124, "", "Error: timed out waiting for job/x\n"},
      {"Running", "--for=delete", 124, "", "Error: timed out waiting for jobs/x to be deleted\n"},
  };
  for (const auto& c : cases) {
    EmulatedApp e;
    ASSERT_TRUE(e.server->put(waitJob(c.phase)));
    EXPECT_EQ(e.run({"wait", "job/x", c.forText, "--timeout", "0s"}), c.code) << c.phase << " " << c.forText;
    EXPECT_EQ(e.out->str(), c.out) << c.forText;
    EXPECT_EQ(e.err->str(), c.err) << c.forText;
    EXPECT_FALSE(watchOpened(*e.server)) << c.forText;
  }
}

TEST(WaitCmd, DeletionWaitPrintsNothingAndTimesOutWithThePlural) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(waitJob("Running")));
  int code = -1;
  std::thread t([&] { code = e.run({"wait", "job/x", "--for=delete", "--timeout", "10s"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  e.server->remove("kelvo.dev/v1", "Job", "default", "x");
  t.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(e.out->str(), "");
  EXPECT_EQ(e.err->str(), "");

  ASSERT_TRUE(e.server->put(waitJob("Running")));
  std::thread t2([&] { code = e.run({"wait", "job/x", "--for=delete", "--timeout", "10s"}); });
  ASSERT_TRUE(e.clock->waitForPending(1));
  // The journal still holds the first run's watch, so the second run's watch is the one that
  // brings the count to 2.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    int n = 0;
    for (auto& r : e.server->journal()) n += r.queryValue("watch") == "true";
    return n == 2;
  }));
  e.clock->advance(std::chrono::seconds(10));
  t2.join();
  EXPECT_EQ(code, 124);
  EXPECT_EQ(e.err->str(), "Error: timed out waiting for jobs/x to be deleted\n");
}

// Bad arguments exit with 2, while an error answered by the server exits with 1. The runs stay on
// the test's own thread, so each has to return without any help from the clock.
TEST(WaitCmd, ErrorsBeforeWaiting) {
  EmulatedApp e;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errPrefix;
  } cases[] = {
      {{"wait", "job/x", "--for=bogus"}, 2, "Error: --for must be condition=NAME"},
      {{"wait", "--for=delete"}, 2, "Error: accepts between 1 and 2 arg(s), received 0"},
      // A deletion wait for an object that is already gone fails in the lookup.
      {{"wait", "job/x", "--for=delete"}, 1, "Error from server (NotFound)"},
  };
  for (const auto& c : cases) {
    e.err->clear();
    EXPECT_EQ(e.run(c.args), c.code) << c.args[1];
    EXPECT_EQ(e.err->str().rfind(c.errPrefix, 0), 0u) << e.err->str();
  }
}

TEST(WaitCmd, DeletedDuringAConditionWait) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(waitJob("Running")));
  int code = -1;
  // No job here reaches the phase Running2, so only the removal can end the wait. Deletion counts
  // as failure for a condition wait, with code 1, where --for=delete gives 0.
  std::thread t([&] { code = e.run({"wait", "job/x", "--for=jsonpath={.status.phase}=Running2"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server); }));
  e.server->remove("kelvo.dev/v1", "Job", "default", "x");
  t.join();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(e.err->str(), "Error: jobs/x was deleted\n");
}

}  // namespace
}  // namespace kelvo::cli
