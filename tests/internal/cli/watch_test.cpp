/*
 * Tests watchObject and waitGone directly, using the emulated server's request journal as the
 * record of what they did. The cycle seen for watchObject is a GET of the object, a check, a watch
 * from the version that GET returned, and a fresh GET once the watch closes. A blocking call runs
 * on a second thread, and the test steps it by waiting for journal counts before it changes the
 * object, closes watches or advances the clock. The returned status is read only after the join.
 */
#include "internal/cli/watch.h"
#include "internal/json/nlohmann.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::exitError, core::newGetter;

using nlohmann::json;
using testing::EmulatedApp;

json watchJob(const std::string& name, const std::string& phase) {
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Job"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"status", {{"phase", phase}}}};
}

// The two strings come from the last watch in the journal and stay empty while there is none.
struct Counts {
  int gets = 0, watches = 0;
  std::string lastWatchVersion, lastWatchSelector;
};
// Recounts the whole journal on each call, so the numbers add up over a test: a second wait in the
// same test starts from the first one's watches. A watch goes to a different path with a field
// selector and therefore does not add to gets.
Counts countsOf(const emulator::Server& s) {
  Counts c;
  for (auto& r : s.journal()) {
    if (r.path == "/apis/kelvo.dev/v1/namespaces/default/jobs/a") ++c.gets;
    if (r.queryValue("watch") == "true") {
      ++c.watches;
      c.lastWatchVersion = r.queryValue("resourceVersion");
      c.lastWatchSelector = r.queryValue("fieldSelector");
    }
  }
  return c;
}

// The object is taken by value because operator[] on a non-const json inserts null for a missing
// key. An object without a status then compares unequal instead of failing on the lookup.
doneCheck phaseIs(std::string want) {
  return [want](json obj) { return obj["status"]["phase"] == want; };
}

TEST(WatchObject, AnObjectThatAlreadySatisfiesOpensNoWatch) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(watchJob("a", "Succeeded")));
  auto g = newGetter(e.a, e.sess());
  // The first GET already satisfies the check, so the call returns on this thread without a second
  // one to drive it.
  EXPECT_TRUE(watchObject(e.a, Context::background(), *g, "jobs", "default", "a", phaseIs("Succeeded")));
  EXPECT_EQ(countsOf(*e.server).watches, 0);
}

TEST(WatchObject, ChecksEachChangeAndFailsOnDeletion) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(watchJob("a", "Pending")));
  auto g = newGetter(e.a, e.sess());
  // The check runs on the second thread while the test polls the list, so both sides take the
  // lock. The check returns false each time, which leaves the deletion as the only way to end.
  std::mutex mu;
  std::vector<std::string> seen;
  Status st;
  std::thread t([&] {
    st = watchObject(e.a, Context::background(), *g, "jobs", "default", "a", [&](json obj) {
      std::lock_guard lk(mu);
      seen.push_back(obj["status"]["phase"]);
      return false;
    });
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 1; }));
  Counts c = countsOf(*e.server);
  EXPECT_EQ(c.lastWatchSelector, "metadata.name=a");
  // The first put gave the object version 1. Watching from the version of the GET keeps a change
  // made between the two requests from being missed.
  EXPECT_EQ(c.lastWatchVersion, "1");
  ASSERT_TRUE(e.server->put(watchJob("a", "Running")));
  // Running must have been checked before the removal, or the expected list of two phases would
  // depend on timing.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2;
  }));
  e.server->remove("kelvo.dev/v1", "Job", "default", "a");
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "jobs/a was deleted");
  EXPECT_EQ(seen, (std::vector<std::string>{"Pending", "Running"}));
}

TEST(WatchObject, AClosedWatchStartsOverWithAFreshGet) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(watchJob("a", "Pending")));
  auto g = newGetter(e.a, e.sess());
  Status st;
  std::thread t([&] { st = watchObject(e.a, Context::background(), *g, "jobs", "default", "a", phaseIs("Done")); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 1; }));
  // After an event (an error one, skipped) the next cycle starts at once.
  e.server->sendWatchError(500, "InternalError", "hiccup");
  ASSERT_TRUE(e.server->put(watchJob("a", "Running")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).gets == 1; }));
  // The watch has delivered events by now, so closing it leads straight to a new GET with no
  // pause. The second put raised the version from 1 to 2, and the new watch starts from there.
  e.server->closeWatches();
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 2; }));
  Counts c = countsOf(*e.server);
  EXPECT_EQ(c.gets, 2);
  EXPECT_EQ(c.lastWatchVersion, "2") << "watches from the version of the fresh GET";

  // A watch closed without any event waits a second on the App clock.
  e.server->closeWatches();
  // A pending timer shows that the retry pause has begun. The GET count stays at 2 until the clock
  // moves, which keeps an idle server that closes at once from being asked in a tight loop.
  ASSERT_TRUE(e.clock->waitForPending(1));
  EXPECT_EQ(countsOf(*e.server).gets, 2);
  e.clock->advance(kWatchRetryPause);
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 3; }));
  ASSERT_TRUE(e.server->put(watchJob("a", "Done")));
  t.join();
  EXPECT_TRUE(st) << st.error().what();
}

TEST(WatchObject, EndsWithTheContextsError) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(watchJob("a", "Pending")));
  auto g = newGetter(e.a, e.sess());
  // The deadline runs on the app's clock, so the single advance of five minutes below expires it.
  // watchObject hands back the context's own error; waitGone, tested below, turns its timeout into
  // an exitError instead.
  auto [ctx, cancel] = withTimeout(Context::background(), *e.clock, std::chrono::minutes(5));
  Status st;
  std::thread t([&] { st = watchObject(e.a, ctx, *g, "jobs", "default", "a", phaseIs("Done")); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 1; }));
  e.clock->advance(std::chrono::minutes(5));
  t.join();
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(deadlineExceededError()));
}

TEST(WaitGone, MissingOrDeletedIsSuccessAndTheDeadlineIsFixed) {
  EmulatedApp e;
  auto g = newGetter(e.a, e.sess());
  auto mapping = g->resourceFor("jobs");
  ASSERT_TRUE(mapping);
  kube::Info info;
  info.mapping = *mapping;
  info.namespace_ = "default";
  info.name = "a";
  // Nothing has been stored yet, so a missing object is success straight away, without waiting for
  // the 30 seconds.
  EXPECT_TRUE(waitGone(e.a, Context::background(), *g, info, std::chrono::seconds(30)));

  ASSERT_TRUE(e.server->put(watchJob("a", "Running")));
  Status st;
  std::thread t([&] { st = waitGone(e.a, Context::background(), *g, info, std::chrono::seconds(30)); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 1; }));
  ASSERT_TRUE(e.server->put(watchJob("a", "Stopping")));
  e.server->remove("kelvo.dev/v1", "Job", "default", "a");
  t.join();
  EXPECT_TRUE(st) << st.error().what();

  ASSERT_TRUE(e.server->put(watchJob("a", "Running")));
  std::thread t2([&] { st = waitGone(e.a, Context::background(), *g, info, std::chrono::seconds(30)); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 2; }));
  // Cycles after a server close keep the first deadline.
  e.server->sendWatchError(500, "InternalError", "x");
  // The error event sent just before counts as an event, so the next cycle starts at once. Without
  // it the close would lead to the retry pause, and nothing here advances the clock before the
  // third watch is awaited.
  e.server->closeWatches();
  ASSERT_TRUE(testsupport::waitUntil([&] { return countsOf(*e.server).watches == 3; }));
  e.clock->advance(std::chrono::seconds(30));
  t2.join();
  ASSERT_FALSE(st);
  // as gives null for an error of another type, so the pointer is checked before the code is read.
  // 124 is also the exit code of a timed-out wait command.
  auto* ex = st.error().as<exitError>();
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->code(), 124);
  EXPECT_EQ(st.error().what(), "timed out waiting for jobs/a to be deleted");
}

}  // namespace
}  // namespace kelvo::cli
