/*
 * Runs the logs command and copyLogs against an emulated server and compares output, exit codes
 * and the exact log URLs sent. A test stores an object on the server and fills its log through the
 * book; the command's requests then pass through a recorder, installed before each test, on their
 * way to the emulator. Tests that follow a log run the command on another thread: they wait until
 * its stream is active, then append, close, drop or cancel, and only then collect the result. The
 * last test feeds the line prefixer directly, without a server.
 */
#include "internal/cli/logs.h"
#include "internal/json/nlohmann.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/cli/core/errors.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/logs.h"

namespace kelvo::cli {
namespace {

using core::getter, core::isNotFound;

using namespace std::chrono_literals;
using testing::EmulatedApp;

// Generous bounds for waits on the emulator; never assertions on time.
constexpr auto kWait = 20s;

// Holds only for job "x" in "default", so tests that compare URLs or add faults use that name.
const std::string kJobLog = "/apis/kelvo.dev/v1/namespaces/default/jobs/x/log";

// Takes completions as raw JSON so that a test can store values such as 2.5 or "3". With nullopt
// the field is left out altogether, which is a different case from a stored 0.
nlohmann::json logsJob(const std::string& name, std::optional<nlohmann::json> completions = std::nullopt) {
  nlohmann::json j = {{"apiVersion", "kelvo.dev/v1"},
                      {"kind", "Job"},
                      {"metadata", {{"name", name}, {"namespace", "default"}}},
                      {"spec", nlohmann::json::object()}};
  if (completions) j["spec"]["completions"] = *completions;
  return j;
}

// Waits (boundedly) until something was written to w.
void waitForOutput(const StringWriter& w) {
  // Gives up after 20000 naps of 1 ms without reporting it; a timeout shows up in the caller's
  // later check of the output.
  for (int i = 0; i < 20000 && w.str().empty(); ++i) std::this_thread::sleep_for(1ms);
}

// Keeps the URL of every log request the client sends. Every request builds
// its own chain, so the recorders of concurrent streams share one lock.
class urlRecorder final : public transport::RoundTripper {
 public:
  urlRecorder(transport::RoundTripperPtr next, std::shared_ptr<std::vector<std::string>> urls)
      : next_(std::move(next)), urls_(std::move(urls)) {}
  Result<transport::Response> roundTrip(transport::Request& req) override {
    // Requests for the object itself are passed on unrecorded. The "?" is present even when no
    // flag sets a query, so a plain "logs job/x" is still counted.
    if (req.url.find("/log?") != std::string::npos) {
      static std::mutex mu;
      std::lock_guard lk(mu);
      urls_->push_back(req.url);
    }
    // The lock is released by now. Held across this call, it would make concurrent streams wait
    // for each other's responses.
    return next_->roundTrip(req);
  }

 private:
  transport::RoundTripperPtr next_;
  std::shared_ptr<std::vector<std::string>> urls_;
};

struct LogsFixture : ::testing::Test {
  EmulatedApp e;
  emulator::LogBook* book = nullptr;
  // Shared with the recorders. Tests read or clear it only while no command is running, because
  // they do so without the recorder's lock.
  std::shared_ptr<std::vector<std::string>> urls = std::make_shared<std::vector<std::string>>();

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test dereferences a null server
    // or book.
    ASSERT_TRUE(e.server);
    book = &emulator::logs(*e.server);
    auto u = urls;
    e.a.Transport = [u](transport::RoundTripperPtr next) -> transport::RoundTripperPtr {
      return std::make_shared<urlRecorder>(std::move(next), u);
    };
  }
  // Runs the command in the background (for follows the test ends).
  std::future<int> start(std::vector<std::string> args) {
    // The future's destructor waits for the command, so `this` outlives the task, and a test has
    // to end the stream it follows before it can finish.
    return std::async(std::launch::async, [this, args = std::move(args)] { return e.run(args); });
  }
  // An unfinished last line counts as a line, and empty output gives no lines. Whether the text
  // ended in a newline is lost here and has to be checked on the raw output.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(e.out->str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

struct QueryCase {
  std::vector<std::string> flags;
  std::string query;  // after "?"
};

TEST_F(LogsFixture, FlagsMapToTheQueryInSortedOrder) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  book->append("jobs", "default", "x", "hello\n");
  // Fractions of a second are dropped: 1h1m30.9s is 3600 + 60 + 30 = 3690. A zero is sent for
  // --tail and --index, while --attempt 0 leaves its key out. --all-ranks wins over --rank. The
  // last case gives its flags out of order to show that the keys come out sorted.
  const std::vector<QueryCase> cases = {
      {{}, ""},
      {{"--tail", "0"}, "tailLines=0"},
      {{"--tail", "25"}, "tailLines=25"},
      {{"--since", "90s"}, "sinceSeconds=90"},
      {{"--since", "1500ms"}, "sinceSeconds=1"},
      // A server refuses sinceSeconds=0, so a positive duration under a
      // second asks for the last second.
      {{"--since", "500ms"}, "sinceSeconds=1"},
      {{"--since", "1h1m30.9s"}, "sinceSeconds=3690"},
      {{"--attempt", "0"}, ""},
      {{"--attempt", "2"}, "attempt=2"},
      {{"--index", "3"}, "index=3"},
      {{"--rank", "2"}, "rank=2"},
      {{"--rank", "2", "--all-ranks"}, "rank=all"},
      {{"--all-ranks"}, "rank=all"},
      {{"--process", "12 a&b"}, "process=12+a%26b"},
      {{"--timestamps", "--attempt", "1", "--tail", "5", "--index", "0"},
       "attempt=1&index=0&tailLines=5&timestamps=true"},
  };
  for (const auto& c : cases) {
    urls->clear();
    e.out->clear();
    std::vector<std::string> args = {"logs", "job/x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(e.run(args), 0) << ::testing::PrintToString(c.flags) << e.err->str();
    // Fatal, because front() on an empty list would be undefined.
    ASSERT_EQ(urls->size(), 1u) << ::testing::PrintToString(c.flags);
    EXPECT_EQ(urls->front(), e.server->baseURL() + kJobLog + "?" + c.query) << ::testing::PrintToString(c.flags);
  }
}

TEST_F(LogsFixture, KindAndNameAsTwoArgumentsAndTheProcessOfASandbox) {
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  // Two entries for the same object, one with a process and one without; only the first may come
  // back, which shows that the flag reaches the server's selection.
  book->append("sandboxes", "default", "dev", "from process 12\n", {.process = "12"});
  book->append("sandboxes", "default", "dev", "main\n");
  EXPECT_EQ(e.run({"logs", "sandbox", "dev", "--process", "12"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "from process 12\n");
}

TEST_F(LogsFixture, FollowCopiesUntilTheStreamEnds) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  book->append("jobs", "default", "x", "step 1\n");
  auto code = start({"logs", "-f", "job/x"});
  // Waiting for the stream first means that the later appends arrive through a running follow
  // rather than as stored text.
  ASSERT_TRUE(book->waitForActive(1, kWait));
  book->append("jobs", "default", "x", "step 2\nhalf a ");
  book->append("jobs", "default", "x", "line, never ended");
  // Ends the stream in an orderly way; without it the follow would go on and code.get() would
  // block.
  book->close("jobs", "default", "x");
  EXPECT_EQ(code.get(), 0) << e.err->str();
  // A plain stream is copied byte for byte: no line end is added.
  EXPECT_EQ(e.out->str(), "step 1\nstep 2\nhalf a line, never ended");
  EXPECT_EQ(urls->front(), e.server->baseURL() + kJobLog + "?follow=true");
}

TEST_F(LogsFixture, TheServerHonoursTailSinceAndTimestamps) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  auto now = emulator::LogBook::Clock::now();
  // Far outside the 10 minute window used below, while the recent lines are 10 and 20 seconds old,
  // so a slow run does not change which lines match.
  auto old = std::chrono::sys_days{std::chrono::year{2001} / 1 / 2} + 3h + 4min + 5s + 500ms;
  book->append("jobs", "default", "x", "old\n", {}, old);
  book->append("jobs", "default", "x", "recent 1\n", {}, now - 20s);
  book->append("jobs", "default", "x", "recent 2\n", {}, now - 10s);

  EXPECT_EQ(e.run({"logs", "job/x", "--since", "10m"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "recent 1\nrecent 2\n");
  e.out->clear();
  EXPECT_EQ(e.run({"logs", "job/x", "--tail", "1"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "recent 2\n");
  e.out->clear();
  EXPECT_EQ(e.run({"logs", "job/x", "--tail", "0"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "");
  e.out->clear();
  EXPECT_EQ(e.run({"logs", "job/x", "--timestamps", "--tail", "3"}), 0) << e.err->str();
  ASSERT_EQ(lines().size(), 3u) << e.out->str();
  // Only the old line has a fixed time; the stamps of the other two depend on when the test runs.
  EXPECT_EQ(lines()[0], "2001-01-02T03:04:05.5Z old");
}

TEST_F(LogsFixture, AllIndexesWithoutFollowReadsOneIndexAfterTheOther) {
  ASSERT_TRUE(e.server->put(logsJob("x", 3)));
  // Appended out of index order, so the expected output can only come from reading index 0, 1 and
  // 2 in turn. The entry without a rank must not show up under --rank 1, and "c2 unfinished" gains
  // a line end from the prefixing.
  book->append("jobs", "default", "x", "b1\n", {.index = "1", .rank = "1"});
  book->append("jobs", "default", "x", "a1\na2\n", {.index = "0", .rank = "1"});
  book->append("jobs", "default", "x", "c1\nc2 unfinished", {.index = "2", .rank = "1"});
  book->append("jobs", "default", "x", "b2\n", {.index = "1", .rank = "1"});
  book->append("jobs", "default", "x", "rank 0\n", {.index = "1"});
  EXPECT_EQ(e.run({"logs", "job/x", "--all-indexes", "--rank", "1"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "[0] a1\n[0] a2\n[1] b1\n[1] b2\n[2] c1\n[2] c2 unfinished\n");
  ASSERT_EQ(urls->size(), 3u);
  // Each stream carries its own index; other keys stay.
  EXPECT_EQ((*urls)[1], e.server->baseURL() + kJobLog + "?index=1&rank=1");
}

TEST_F(LogsFixture, CompletionsThatAreNoPositiveIntegerReadIndexZeroOnly) {
  // None of these is a usable count: absent, zero, negative, fractional and a string. Each must
  // lead to exactly one request.
  const std::vector<std::optional<nlohmann::json>> counts = {std::nullopt, 0, -4, 2.5, "3"};
  for (const auto& c : counts) {
    ASSERT_TRUE(e.server->put(logsJob("x", c)));
    book->append("jobs", "default", "x", "only\n", {.index = "0"});
    book->close("jobs", "default", "x");
    urls->clear();
    e.out->clear();
    EXPECT_EQ(e.run({"logs", "job/x", "--all-indexes"}), 0) << e.err->str();
    EXPECT_EQ(urls->size(), 1u) << (c ? c->dump() : "absent");
    // Compares just the 9 characters of "[0] only\n", as the book is used again in each round and
    // may hold the line more than once.
    EXPECT_EQ(e.out->str().substr(0, 9), "[0] only\n") << (c ? c->dump() : "absent");
  }
}

TEST_F(LogsFixture, SequentialIndexesStopAtTheFirstError) {
  ASSERT_TRUE(e.server->put(logsJob("x", 3)));
  book->append("jobs", "default", "x", "zero\n", {.index = "0"});
  book->append("jobs", "default", "x", "two\n", {.index = "2"});
  emulator::Fault f = emulator::Fault::respond(
      "GET", kJobLog, 500, emulator::statusBody(500, "InternalError", "log store unavailable"));
  // With a single failure, a request for index 2 would succeed and print "two", so a command that
  // carried on would be noticed.
  f.count = 1;
  // The first request passes, the second fails: index 1.
  e.server->addFault(emulator::Fault::delayBy("GET", kJobLog, 0ms));
  // Added after the delay, which takes the request of index 0; in the reverse order index 0 would
  // fail and "[0] zero" would be missing.
  e.server->addFault(f);
  EXPECT_NE(e.run({"logs", "job/x", "--all-indexes"}), 0);
  EXPECT_EQ(e.out->str(), "[0] zero\n");
  EXPECT_NE(e.err->str().find("log store unavailable"), std::string::npos) << e.err->str();
  EXPECT_EQ(urls->size(), 2u);
}

TEST_F(LogsFixture, FollowedIndexesInterleaveOnlyWholeLines) {
  ASSERT_TRUE(e.server->put(logsJob("x", 3)));
  auto code = start({"logs", "-f", "job/x", "--all-indexes"});
  ASSERT_TRUE(book->waitForActive(3, kWait));
  // Every stream sends its lines in pieces, alternating with the others.
  const std::vector<std::string> pieces = {"alpha ", "beta ", "gamma\n", "delta ", "epsilon\n"};
  // Each index receives "alpha " before any receives "beta ", so passing pieces straight through
  // would mix the streams within a line. The short sleep only makes separate arrival likelier; the
  // expected result does not depend on it.
  for (const auto& p : pieces) {
    for (int i = 0; i < 3; ++i) {
      book->append("jobs", "default", "x", p, {.index = std::to_string(i)});
      std::this_thread::sleep_for(2ms);
    }
  }
  book->append("jobs", "default", "x", "tail without end", {.index = "1"});
  book->close("jobs", "default", "x");
  EXPECT_EQ(code.get(), 0) << e.err->str();
  std::vector<std::string> got = lines();
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    want.push_back("[" + std::to_string(i) + "] alpha beta gamma");
    want.push_back("[" + std::to_string(i) + "] delta epsilon");
  }
  want.push_back("[1] tail without end");
  // The order between streams is not fixed, so both sides are sorted. This checks that lines are
  // whole, not the order in which they came.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << e.out->str();
  // lines() hides a missing final newline, so it is checked on the raw text.
  EXPECT_EQ(e.out->str().back(), '\n');
}

TEST_F(LogsFixture, AtMost32IndexStreamsRunAtOnce) {
  ASSERT_TRUE(e.server->put(logsJob("x", 40)));
  auto code = start({"logs", "-f", "job/x", "--all-indexes"});
  ASSERT_TRUE(book->waitForActive(32, kWait));
  // Nothing more starts while 32 streams run.
  EXPECT_EQ(book->served(), 32u);
  EXPECT_EQ(book->maxActive(), 32u);
  // Ends one stream only, which frees a single place: 32 have been served, and the next start
  // makes 33.
  book->close("jobs", "default", "x", {.index = "0"});
  // The 33rd (index 32) starts once one has ended.
  ASSERT_TRUE(book->waitForServed(33, kWait));
  ASSERT_TRUE(book->waitForActive(32, kWait));
  // Ends the running streams; the seven indexes not yet started, 33 to 39, still have to be
  // requested before the command returns, which makes 40 URLs.
  book->close("jobs", "default", "x");
  EXPECT_EQ(code.get(), 0) << e.err->str();
  EXPECT_EQ(book->maxActive(), 32u);
  EXPECT_EQ(urls->size(), 40u);
  // Searched for instead of read by position, since concurrent streams record their URLs in no
  // fixed order.
  EXPECT_NE(std::find(urls->begin(), urls->end(), e.server->baseURL() + kJobLog + "?follow=true&index=39"),
            urls->end());
}

TEST_F(LogsFixture, UsageErrorsOfAllIndexes) {
  ASSERT_TRUE(e.server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  ASSERT_TRUE(e.server->put(logsJob("x", 2)));
  EXPECT_EQ(e.run({"logs", "sandbox/dev", "--all-indexes"}), 2);
  EXPECT_NE(e.err->str().find("--all-indexes applies to Jobs"), std::string::npos) << e.err->str();
  e.err->clear();
  EXPECT_EQ(e.run({"logs", "job/x", "--all-indexes", "--index", "1"}), 2);
  EXPECT_NE(e.err->str().find("--index and --all-indexes are exclusive"), std::string::npos) << e.err->str();
  // Both mistakes are refused before any log request goes out, although both objects exist.
  EXPECT_TRUE(urls->empty());
}

TEST_F(LogsFixture, ArgumentCountsAreChecked) {
  // Exit code 2 marks a usage error; an error from the server gives 1, as in the 403 test.
  EXPECT_EQ(e.run({"logs"}), 2);
  EXPECT_EQ(e.run({"logs", "job", "x", "y"}), 2);
}

TEST_F(LogsFixture, AMissingObjectIsTheServersNotFound) {
  getter g(e.a, e.sess());
  const kube::RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  StringWriter w;
  // Called directly with a ready mapping, so the error can be examined as a Status and not just as
  // printed text.
  Status st = copyLogs(g, Context::background(), jobs, "default", "nope", {}, w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isNotFound(st.error())) << st.error().what();
  EXPECT_EQ(st.error().what(), "jobs.kelvo.dev \"nope\" not found");
  EXPECT_EQ(w.str(), "");
}

TEST_F(LogsFixture, AServerErrorEndsTheCommandWithIt) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  e.server->addFault(emulator::Fault::respond("GET", kJobLog, 403,
                                              emulator::statusBody(403, "Forbidden", "logs are not yours")));
  EXPECT_EQ(e.run({"logs", "job/x"}), 1);
  EXPECT_NE(e.err->str().find("logs are not yours"), std::string::npos) << e.err->str();
}

TEST_F(LogsFixture, ADroppedConnectionMidStreamIsAnError) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  getter g(e.a, e.sess());
  const kube::RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  book->append("jobs", "default", "x", "before the drop\n");
  StringWriter w;
  // Declared after g and w, so on an early return its destructor waits for the task before the
  // objects it refers to are destroyed.
  auto result = std::async(std::launch::async, [&] {
    return copyLogs(g, Context::background(), jobs, "default", "x", {{"follow", "true"}}, w);
  });
  ASSERT_TRUE(book->waitForActive(1, kWait));
  // The drop comes once the first line has arrived.
  waitForOutput(w);
  book->drop("jobs", "default", "x");
  Status st = result.get();
  // Unlike a closed stream, which ends a follow with success, a dropped one is reported, and the
  // text already copied stays in w.
  EXPECT_FALSE(st);
  EXPECT_EQ(w.str(), "before the drop\n");
}

TEST_F(LogsFixture, AnEndedContextStopsAFollowWithoutAnError) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  getter g(e.a, e.sess());
  const kube::RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  book->append("jobs", "default", "x", "line\n");
  auto [ctx, cancel] = withCancel(Context::background());
  StringWriter w;
  // The init-capture gives the task its own copy of ctx, which is a structured binding here.
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return copyLogs(g, ctx, jobs, "default", "x", {{"follow", "true"}}, w);
  });
  ASSERT_TRUE(book->waitForActive(1, kWait));
  waitForOutput(w);
  cancel();
  // A cancelled follow counts as success for copyLogs; the exit code for an interrupt is the
  // command's concern.
  EXPECT_TRUE(result.get());
  EXPECT_EQ(w.str(), "line\n");
}

TEST_F(LogsFixture, CtrlCEndsAFollowQuietlyWith130) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  auto signals = std::make_shared<Channel<int>>(1);
  // Set before the command starts, since its thread reads the app's settings.
  e.a.Interrupts = signals;
  book->append("jobs", "default", "x", "working\n");
  auto code = start({"logs", "-f", "job/x"});
  ASSERT_TRUE(book->waitForActive(1, kWait));
  waitForOutput(*e.out);
  // 2 is the number of SIGINT, and by shell convention the exit code is 128 + 2 = 130.
  signals->send(2);
  EXPECT_EQ(code.get(), 130);
  EXPECT_EQ(e.err->str(), "");
  EXPECT_EQ(e.out->str(), "working\n");
}

TEST_F(LogsFixture, AllRanksAreMergedByTheServerWithTheirRank) {
  ASSERT_TRUE(e.server->put(logsJob("ddp")));
  book->append("jobs", "default", "ddp", "loss 1.0\n", {.rank = "0"});
  book->append("jobs", "default", "ddp", "loss 1.1\n", {.rank = "1"});
  // Sends one request with rank=all, so these prefixes are already in the response and are not the
  // ones added for --all-indexes.
  EXPECT_EQ(e.run({"logs", "job/ddp", "--all-ranks"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "[0] loss 1.0\n[1] loss 1.1\n");
}

TEST_F(LogsFixture, TheServerRefusesASinceOfZeroSeconds) {
  ASSERT_TRUE(e.server->put(logsJob("x")));
  getter g(e.a, e.sess());
  const kube::RESTMapping jobs{"kelvo.dev", "v1", "jobs", "Job", true};
  StringWriter w;
  // Bypasses the flag, which turns durations under a second into 1 and so would not send this 0.
  Status st = copyLogs(g, Context::background(), jobs, "default", "x", {{"sinceSeconds", "0"}}, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "sinceSeconds must be greater than 0");
}

TEST(PrefixedWriter, WritesEachCompleteLineWithItsPrefix) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;  // after flush
  };
  // In the first case "a" is held, "b\nc" completes "ab" and holds "c", and the final "\n"
  // completes that. An empty line still gets its prefix.
  const std::vector<Case> cases = {
      {{"a", "b\nc", "\n"}, "[4] ab\n[4] c\n"},
      {{"one\ntwo\n\nthree"}, "[4] one\n[4] two\n[4] \n[4] three\n"},
      {{"unfinished"}, "[4] unfinished\n"},
      {{}, ""},
      {{"\n"}, "[4] \n"},
  };
  for (const auto& c : cases) {
    StringWriter w;
    lineWriter lw(w);
    prefixed p(lw, "[4] ");
    for (const auto& s : c.writes) EXPECT_TRUE(p.write(s));
    // Writes out a held remainder with a line end added. With nothing held it adds nothing, so the
    // cases ending in "\n" gain no extra line.
    p.flush();
    EXPECT_EQ(w.str(), c.want) << ::testing::PrintToString(c.writes);
  }
}

}  // namespace
}  // namespace kelvo::cli
