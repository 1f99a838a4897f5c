/*
 * Runs the events command in process against an emulated server, both as a one-time listing and as
 * a watch, and compares the printed text exactly. Tests put Event objects first, run the command,
 * then read the streams and the server's journal to see which selector was sent. A watch blocks
 * until its stream ends, so it runs on a second thread while the test polls its output, adds
 * events and finally closes the watch or sends an error. The last test calls watchFailure
 * directly.
 */
#include "internal/cli/events.h"
#include "internal/json/nlohmann.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using nlohmann::json;
using testing::EmulatedApp;
using testing::watchOpened;

// The namespace parameter goes to the object the event is about, while the Event itself is stored
// in default. The message repeats the name, so a printed row shows which event it came from. The
// default time gives an age of 60s in the expected output, which puts the emulated clock at
// midnight, one minute later.
json event(const std::string& name, const std::string& ns, const std::string& kind, const std::string& object,
           const std::string& reason = "Started", const std::string& lastTime = "2025-12-31T23:59:00Z") {
  json e = {{"apiVersion", "kelvo.dev/v1"},
            {"kind", "Event"},
            // The event objects live in one project; the object they are
            // about is what the command selects on.
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"involvedObject", {{"kind", kind}, {"name", object}, {"namespace", ns}}},
            {"type", "Normal"},
            {"reason", reason},
            {"message", name}};
  // An empty time leaves the field out altogether, and the AGE cell is then blank.
  if (!lastTime.empty()) e["lastTime"] = lastTime;
  return e;
}

json eventsJob(const std::string& name) {
  return {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
}

// Returns one entry per events request, in order. Comparing with a vector of one element therefore
// also proves that a single request was made.
std::vector<std::string> eventSelectors(const emulator::Server& s) {
  std::vector<std::string> out;
  for (const auto& r : s.journal()) {
    if (r.path == "/apis/kelvo.dev/v1/events") out.push_back(r.queryValue("fieldSelector"));
  }
  return out;
}

TEST(Events, ListsTheEventsAboutObjectsOfTheProject) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(eventsJob("finetune")));
  json sandbox = eventsJob("dev");
  sandbox["kind"] = "Sandbox";
  ASSERT_TRUE(e.server->put(sandbox));
  ASSERT_TRUE(e.server->put(event("mine", "default", "Job", "finetune")));
  ASSERT_TRUE(e.server->put(event("sandbox", "default", "Sandbox", "dev", "Ready", "")));
  // This Event is stored in default like the others and differs only in the namespace of its
  // object, so it is the selector on involvedObject that must keep it out.
  ASSERT_TRUE(e.server->put(event("elsewhere", "team", "Job", "finetune")));

  // The first element spells out its type so that the nested braces are taken as a list of string
  // vectors.
  for (std::vector<std::string> args : {std::vector<std::string>{"events"}, {"events", "-o", "wide"}}) {
    e.out->clear();
    e.server->clearJournal();
    ASSERT_EQ(e.run(args), 0) << e.err->str();
    EXPECT_EQ(e.out->str(),
              "Events:\n"
              "  TYPE    REASON   AGE  MESSAGE\n"
              "  Normal  Started  60s  mine\n"
              "  Normal  Ready         sandbox\n");
    EXPECT_EQ(eventSelectors(*e.server), std::vector<std::string>{"involvedObject.namespace=default"});
  }

  e.out->clear();
  e.server->clearJournal();
  ASSERT_EQ(e.run({"events", "--for", "job/finetune", "-o", "name"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "event.kelvo.dev/mine\n");
  EXPECT_EQ(eventSelectors(*e.server),
            std::vector<std::string>{
                "involvedObject.namespace=default,involvedObject.kind=Job,involvedObject.name=finetune"});

  e.out->clear();
  // The stream is not cleared after this failing run, so the next comparison also shows that it
  // printed nothing to standard output.
  ASSERT_EQ(e.run({"events", "--for", "job/nosuch"}), 1);
  ASSERT_EQ(e.run({"events", "--for", "sandbox/dev", "-o", "jsonpath={.message}"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "sandbox");

  e.server->remove("kelvo.dev/v1", "Event", "default", "mine");
  e.server->remove("kelvo.dev/v1", "Event", "default", "sandbox");
  e.out->clear();
  ASSERT_EQ(e.run({"events"}), 0);
  EXPECT_EQ(e.out->str(), "Events: <none>\n");
  e.out->clear();
  ASSERT_EQ(e.run({"events", "-o", "json"}), 0);
  EXPECT_EQ(json::parse(e.out->str())["items"], json::array());
}

TEST(Events, UsageErrorsComeBeforeTheListing) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(eventsJob("finetune")));
  for (std::vector<std::string> args : {std::vector<std::string>{"events", "--for", "job", "finetune"},
                                        {"events", "-o", "bogus"},
                                        {"events", "extra"}}) {
    e.server->clearJournal();
    e.err->clear();
    EXPECT_EQ(e.run(args), 2) << args.back() << ": " << e.err->str();
    // The arguments are checked before a listing is requested: a usage error exits with 2 and
    // leaves no events request in the journal.
    EXPECT_TRUE(eventSelectors(*e.server).empty()) << args.back();
    EXPECT_EQ(e.out->str(), "");
  }
}

TEST(Events, WatchPrintsTheHeadingFirstAndEndsWithTheStream) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(event("old", "default", "Job", "a", "AReasonLongerThanTwentyFour", "")));
  // The async policy forces a thread of its own. A deferred call would start only at done.get(),
  // and the waits before it would never succeed.
  auto done = std::async(std::launch::async, [&] { return e.run({"events", "-w"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server, "/apis/kelvo.dev/v1/events"); }));
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("old") != std::string::npos; }));
  // Added only once the old event has been printed, so this one reaches the command through the
  // open watch.
  ASSERT_TRUE(e.server->put(event("new", "default", "Job", "a")));
  ASSERT_TRUE(e.server->put(event("other", "team", "Job", "a")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("new") != std::string::npos; }));
  e.server->closeWatches();
  EXPECT_EQ(done.get(), 0) << e.err->str();
  // The reason column is 24 wide. The 27-character reason is not cut but pushes the rest of its
  // row to the right. The event about an object in team does not appear.
  EXPECT_EQ(e.out->str(),
            "AGE    TYPE     REASON                   OBJECT                           MESSAGE\n"
            "       Normal   AReasonLongerThanTwentyFour job/a                            old\n"
            "60s    Normal   Started                  job/a                            new\n");
  // Stays false if no watch request is found, so the check at the end fails in that case too. A
  // watch without a resourceVersion starts with the objects that already exist, which is how the
  // old event can be printed.
  bool fromNoVersion = false;
  for (const auto& r : e.server->journal()) {
    if (r.queryValue("watch") == "true") fromNoVersion = r.queryValue("resourceVersion").empty();
  }
  EXPECT_TRUE(fromNoVersion);
}

// A message or reason of many lines shows its first line in its cell, in
// the listing and in the rows of a watch, so that the rows after it stay
// aligned.
TEST(Events, CellsAreCutAtTheFirstLineBreak) {
  EmulatedApp e;
  // Reason, object name and message each hold a line break: "Back\nOff" must print as "Back..."
  // and the object as "job/x...". The listing has no object column, so that cell shows only in the
  // watch.
  json pull = event("a-pull", "default", "Job", "x\ny", "Back\nOff");
  pull["message"] = "pull failed:\nunauthorized";
  ASSERT_TRUE(e.server->put(pull));
  ASSERT_TRUE(e.server->put(event("b-next", "default", "Job", "x")));

  ASSERT_EQ(e.run({"events"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "Events:\n"
            "  TYPE    REASON   AGE  MESSAGE\n"
            "  Normal  Back...  60s  pull failed:...\n"
            "  Normal  Started  60s  b-next\n");

  e.out->clear();
  auto done = std::async(std::launch::async, [&] { return e.run({"events", "-w"}); });
  // Waits for the event put last. The row of the first stands above it in the expected output, so
  // both are there before the stream is closed.
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("b-next") != std::string::npos; }));
  e.server->closeWatches();
  EXPECT_EQ(done.get(), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "AGE    TYPE     REASON                   OBJECT                           MESSAGE\n"
            "60s    Normal   Back...                  job/x...                         pull failed:...\n"
            "60s    Normal   Started                  job/x                            b-next\n");
}

TEST(Events, WatchHeadingComesEvenWhenNoEventArrives) {
  EmulatedApp e;
  auto done = std::async(std::launch::async, [&] { return e.run({"events", "-w"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return watchOpened(*e.server, "/apis/kelvo.dev/v1/events"); }));
  // No event exists in this test, so output of any kind must be the heading, printed without
  // waiting for a first row.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !e.out->str().empty(); }));
  EXPECT_EQ(e.out->str(), "AGE    TYPE     REASON                   OBJECT                           MESSAGE\n");
  // An error sent within the stream makes the command exit with 1 and print the message, whereas a
  // stream that is simply closed ends with 0.
  e.server->sendWatchError(410, "Expired", "too old resource version: 1 (5)");
  EXPECT_EQ(done.get(), 1);
  EXPECT_EQ(e.err->str(), "Error: watch: too old resource version: 1 (5)\n");
}

TEST(Events, WatchWithAPrinterPrintsEachEventInItsFormat) {
  EmulatedApp e;
  ASSERT_TRUE(e.server->put(event("old", "default", "Job", "a")));
  auto done = std::async(std::launch::async, [&] { return e.run({"events", "-w", "-o", "name"}); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("old") != std::string::npos; }));
  ASSERT_TRUE(e.server->put(event("new", "default", "Job", "a")));
  ASSERT_TRUE(testsupport::waitUntil([&] { return e.out->str().find("new") != std::string::npos; }));
  e.server->closeWatches();
  EXPECT_EQ(done.get(), 0);
  // With an output format the heading is left out, and events that existed before the watch and
  // those that came later print alike.
  EXPECT_EQ(e.out->str(), "event.kelvo.dev/old\nevent.kelvo.dev/new\n");
}

// The message is used where there is one. A Status without it leaves the text after "watch: "
// empty, while another object without it is printed whole, as in map[code:1], and a bare string as
// its own text.
TEST(Events, WatchFailureTakesTheMessageWhereThereIsOne) {
  EXPECT_EQ(watchFailure(json::parse(R"({"kind": "Status", "message": "gone", "code": 410})")).what(), "watch: gone");
  EXPECT_EQ(watchFailure(json::parse(R"({"kind": "Status", "code": 500})")).what(), "watch: ");
  EXPECT_EQ(watchFailure(json::parse(R"({"message": "m"})")).what(), "watch: m");
  EXPECT_EQ(watchFailure(json::parse(R"({"code": 1})")).what(), "watch: map[code:1]");
  EXPECT_EQ(watchFailure(json::parse(R"("text")")).what(), "watch: text");
}

}  // namespace
}  // namespace kelvo::cli
