/*
 * Follows a Job with followJob while the test plays the server, and checks the phase lines on
 * stderr, the log on stdout and the exit code. The fixture holds the emulated server, its clock,
 * the interrupt channel and a pipe that serves as the terminal. In most tests the follower runs on
 * a second thread: the test puts a version of the Job, waits until the follower has reacted, and
 * then moves the clock, types or interrupts. Those waits poll in real time, but printed durations
 * come from the emulated clock and are therefore exact. A finished Job's last line waits for its
 * log, so tests end the log first unless the drain is their subject.
 */
#include "internal/cli/follow.h"
#include "internal/json/nlohmann.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/platform/logs.h"

namespace kelvo::cli {
namespace {

using core::exitError, core::getter, core::newGetter;

using nlohmann::json;
using namespace std::chrono_literals;

// The exit code a follow outcome gives (0 for success).
int codeOf(const Status& st) {
  if (st) return 0;
  if (const auto* e = st.error().as<exitError>()) return e->code();
  // An error that is no exitError gives -1, which equals none of the codes the tests expect.
  return -1;
}

// A Job followed on a thread of its own while the test plays the server:
// it puts versions of the Job, appends to its log and answers the prompt.
class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    book = &emulator::logs(*app.server);
    g = newGetter(app.a, app.sess());
    // The channel stands in for real signals, so press() never signals the test process. It is
    // installed before interruptible() makes the run's context.
    app.a.Interrupts = std::make_shared<Channel<int>>(1);
    auto [ctx, stop] = app.a.interruptible(Context::background());
    runCtx = ctx;
    stopInterrupts = stop;
  }
  void TearDown() override {
    // An ASSERT that fails can leave a test before finished() has joined. Destroying a joinable
    // std::thread would terminate the whole process, and the follower still uses the context that
    // stopInterrupts ends.
    if (follower.joinable()) follower.join();
    if (answerFd >= 0) ::close(answerFd);
    stopInterrupts();
  }

  // Builds the whole Job on each call. A field given to an earlier call, such as the placement or
  // the spec, is absent from this version unless it is passed again.
  void put(json status, json spec = json::object()) {
    json obj = {{"apiVersion", "kelvo.dev/v1"},
                {"kind", "Job"},
                {"metadata", {{"name", "j"}, {"namespace", "default"}}},
                {"spec", spec},
                {"status", status}};
    // A failed ASSERT in a helper returns from the helper only; the test carries on with the
    // failure recorded.
    ASSERT_TRUE(app.server->put(obj));
  }
  // The resource, namespace and name must match the Job that put() builds and start() follows.
  void log(std::string_view text) { book->append("jobs", "default", "j", text); }
  void endLog() { book->close("jobs", "default", "j"); }

  // Standard input as a terminal whose answers the test types.
  void terminal() {
    // Call terminal() before start(): the follower's thread reads these fields of app.a, and
    // nothing here guards them against a concurrent write.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    stdinReader = std::make_shared<FdReader>(fds[0]);
    // The raw descriptor is kept as well, for tests that close the read end by hand after the
    // follower has finished.
    readFd = fds[0];
    answerFd = fds[1];
    app.a.Streams.In = stdinReader;
    app.a.IsTerminal = [](int) { return true; };
  }
  void type(std::string_view text) { ASSERT_EQ(::write(answerFd, text.data(), text.size()), (ssize_t)text.size()); }
  void endInput() {
    ::close(answerFd);
    // The reset keeps TearDown from closing the number a second time, when it might already belong
    // to another open file.
    answerFd = -1;
  }

  void start() {
    // The follower's thread writes result, so a test may read it only after the join in
    // finished().
    follower = std::thread([this] { result = followJob(app.a, runCtx, *g, "default", "j"); });
  }
  void press() { ASSERT_TRUE(app.a.Interrupts->send(SIGINT)); }
  // Waits (in real time, bounded) until standard error holds needle.
  bool waitErr(std::string_view needle, int count = 1) {
    // 2000 rounds of 5 ms bound the wait at about ten seconds.
    for (int i = 0; i < 2000; i++) {
      std::string s = app.err->str();
      int n = 0;
      // Counts all occurrences since stderr was last cleared, not new ones. To wait for a second
      // Running line, pass 2.
      for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
      if (n >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "stderr never held " << needle << ":\n" << app.err->str();
    return false;
  }
  // Waits until the follower watches the Job (it has seen the first version).
  bool waitWatching() {
    // Needed where the first phase prints nothing, as with Queued, so that stderr gives no sign to
    // wait for. Without it the next put could replace the first version before the follower had
    // read it.
    for (int i = 0; i < 2000; i++) {
      for (const auto& r : app.server->journal()) {
        if (r.queryValue("watch") == "true") return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the follower never watched";
    return false;
  }
  bool waitOut(std::string_view needle) {
    for (int i = 0; i < 2000; i++) {
      if (app.out->str().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "stdout never held " << needle;
    return false;
  }
  // Puts the Job Running, starts following it and waits for its Running line.
  bool startRunning() {
    put({{"phase", "Running"}});
    start();
    return waitErr("▶ Running");
  }
  // Presses Ctrl-C on a terminal and waits for the count-th cancel question.
  bool askToCancel(int count = 1) {
    press();
    // The needle is the end of the question, so an answer typed after this returns cannot come
    // before the prompt.
    return waitErr("[y/N] ", count);
  }
  int finished() {
    // The join makes the follower's write to result visible here. Call this once per start(),
    // since joining a thread that is no longer joinable throws.
    follower.join();
    return codeOf(result);
  }
  // Cancelling is sent as a PATCH, so this list shows how often the follower asked for it. The
  // requests are copies and stay valid when the journal is cleared.
  std::vector<emulator::Request> patches() {
    std::vector<emulator::Request> out;
    for (auto& r : app.server->journal()) {
      if (r.method == "PATCH") out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last, after the members that refer to it.
  testing::EmulatedApp app;
  // Points at the log book of app's server; the fixture does not own it.
  emulator::LogBook* book = nullptr;
  std::shared_ptr<getter> g;
  Context runCtx = Context::background();
  std::function<void()> stopInterrupts;
  std::shared_ptr<FdReader> stdinReader;
  int readFd = -1;
  // The write end of the terminal's pipe, or -1 when none is open.
  int answerFd = -1;
  std::thread follower;
  Status result;
};

TEST_F(Follow, PhasesLogAndSucceededLine) {
  put({{"phase", "Queued"}});
  start();
  ASSERT_TRUE(waitWatching());
  // The first placement brings out the Scheduled line. The next version repeats the offering, yet
  // the line is printed once.
  put({{"phase", "Provisioning"}, {"placement", {{"offering", "aws/L4"}, {"rateUSDPerHour", "0.80"}}}});
  ASSERT_TRUE(waitErr("Scheduled"));
  // These 65 s become the "1m5s" of the Provisioning line, which is printed when the Job leaves
  // that phase.
  app.clock->advance(65s);
  put({{"phase", "Running"}, {"placement", {{"offering", "aws/L4"}}}, {"startTime", "2026-01-01T00:01:05Z"}});
  ASSERT_TRUE(waitErr("▶ Running"));
  log("epoch 1\n");
  ASSERT_TRUE(waitOut("epoch 1\n"));
  // The final line says 1m30s and not 2m35s: the time before startTime does not count.
  app.clock->advance(90s);
  // The log ends before the Job does. With it open the follower would wait out its drain on a
  // clock that nobody moves.
  endLog();
  put({{"phase", "Succeeded"}, {"cost", {{"totalUSD", "0.04"}, {"final", true}}}});
  EXPECT_EQ(finished(), 0);
  EXPECT_EQ(app.err->str(),
            " ✓ Scheduled      aws/L4 · $0.80/h (rate frozen)\n"
            " ✓ Provisioning   1m5s\n"
            " ▶ Running\n"
            " ✓ Succeeded in 1m30s · $0.04 · kept warm 60 s · kelvo describe job/j\n");
  EXPECT_EQ(app.out->str(), "epoch 1\n");

  // The log is asked for only once the Job runs.
  bool running = false;
  for (const auto& r : app.server->journal()) {
    if (r.path.ends_with("/log")) {
      EXPECT_EQ(r.queryValue("follow"), "true");
      running = true;
    }
  }
  // Without this flag a run that never asked for the log would pass, because the loop would have
  // had nothing to check.
  EXPECT_TRUE(running);
}

TEST_F(Follow, FailureWhileProvisioningShowsMessageAndFix) {
  put({{"phase", "Provisioning"}});
  start();
  ASSERT_TRUE(waitWatching());
  app.clock->advance(3min);
  endLog();
  put({{"phase", "Failed"},
       {"reason", "NoCapacity"},
       {"message", "no L4 capacity in us"},
       {"fix", "try --region eu"},
       {"cost", {{"totalUSD", "0"}, {"final", true}}}});
  // A failure of the platform, not of the Job's own program, gives 125. The phase under way still
  // gets its closing line with the time spent, and a Job that never ran counts "after" from the
  // start of the follow.
  EXPECT_EQ(finished(), 125);
  EXPECT_EQ(app.err->str(),
            " ✓ Provisioning   3m0s\n"
            " ✗ Failed         (NoCapacity) after 3m0s · $0 · kelvo describe job/j\n"
            "   no L4 capacity in us\n"
            "   fix: try --region eu\n");
}

TEST_F(Follow, RecoveringBetweenRunsAndSuspension) {
  ASSERT_TRUE(startRunning());
  app.clock->advance(10s);
  put({{"phase", "Recovering"}, {"message", "node lost; restoring checkpoint"}});
  ASSERT_TRUE(waitErr("↻"));
  app.clock->advance(45s);
  put({{"phase", "Running"}});
  ASSERT_TRUE(waitErr("▶ Running", 2));
  // The blank at the end of the fix is deliberate: the expected line has lost it.
  put({{"phase", "Suspended"}, {"reason", "BudgetExhausted"}, {"fix", "raise the budget "}});
  ASSERT_TRUE(waitErr("⏸"));
  endLog();
  // A window of "0s" drops the "kept warm" note. The 55 s are 10 s of running and 45 s of
  // recovering, so recovery counts towards the total.
  put({{"phase", "Succeeded"}}, {{"scaledownWindow", "0s"}});
  EXPECT_EQ(finished(), 0);
  EXPECT_EQ(app.err->str(),
            " ▶ Running\n"
            " ↻ Recovering     node lost; restoring checkpoint\n"
            " ✓ Recovering     45s\n"
            " ▶ Running\n"
            " ⏸ Suspended      BudgetExhausted raise the budget\n"
            " ✓ Succeeded in 55s · cost pending · kelvo describe job/j\n");
}

// The window decides the warm note: none given means 60 s, "1500ms" is cut to 1 s, and "soon" and
// "-5s" give no note. For failures the reason decides first: OOMKilled passes on the Attempt's
// 137, DeadlineExceeded gives 124, and an empty reason gives 125 even though the Attempt exited
// with 3.
TEST_F(Follow, EndedJobsGiveTheirFinalLineAndCode) {
  struct Case {
    json status;
    json spec;
    // A missing code and a code of 0 are separate cases. Both give 1, so a failed Job never exits
    // with 0.
    std::optional<int> attemptExit;  // the newest Attempt's status.exitCode
    bool attempt;
    int code;
    std::string err;
  } cases[] = {
      {{{"phase", "Succeeded"}}, json::object(), std::nullopt, false, 0,
       " ▶ Running\n ✓ Succeeded in 0s · cost pending · kept warm 60 s · kelvo describe job/j\n"},
      {{{"phase", "Succeeded"}}, {{"scaledownWindow", "90s"}}, std::nullopt, false, 0,
       " ▶ Running\n ✓ Succeeded in 0s · cost pending · kept warm 90 s · kelvo describe job/j\n"},
      {{{"phase", "Succeeded"}}, {{"scaledownWindow", "1500ms"}}, std::nullopt, false, 0,
       " ▶ Running\n ✓ Succeeded in 0s · cost pending · kept warm 1 s · kelvo describe job/j\n"},
      {{{"phase", "Succeeded"}}, {{"scaledownWindow", "soon"}}, std::nullopt, false, 0,
       " ▶ Running\n ✓ Succeeded in 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Succeeded"}}, {{"scaledownWindow", "-5s"}}, std::nullopt, false, 0,
       " ▶ Running\n ✓ Succeeded in 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}, {"reason", "OOMKilled"}, {"startTime", "2026-01-01T00:00:00Z"}}, json::object(), 137,
       true, 137, " ▶ Running\n ✗ Failed         (OOMKilled) after 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}, {"reason", "BackoffLimitExceeded"}}, json::object(), std::nullopt, true, 1,
       " ✗ Failed         (BackoffLimitExceeded) after 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}, {"reason", "BackoffLimitExceeded"}}, json::object(), 0, true, 1,
       " ✗ Failed         (BackoffLimitExceeded) after 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}, {"reason", "OOMKilled"}}, json::object(), std::nullopt, false, 1,
       " ✗ Failed         (OOMKilled) after 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}, {"reason", "DeadlineExceeded"}}, json::object(), std::nullopt, false, 124,
       " ✗ Failed         (DeadlineExceeded) after 0s · cost pending · kelvo describe job/j\n"},
      {{{"phase", "Failed"}}, json::object(), 3, true, 125,
       " ✗ Failed         () after 0s · cost pending · kelvo describe job/j\n"},
      // Cancelled by somebody else.
      {{{"phase", "Cancelled"}, {"cost", {{"totalUSD", "1.5"}}}}, json::object(), std::nullopt, false, 125,
       " ✗ Cancelled      · $1.5 so far\n"},
      // A rate sent as a number is not shown.
      {{{"phase", "Failed"}, {"reason", "X"}, {"placement", {{"offering", "gcp/A100"}, {"rateUSDPerHour", 2.5}}}},
       json::object(), std::nullopt, false, 125,
       " ✓ Scheduled      gcp/A100\n ✗ Failed         (X) after 0s · cost pending · kelvo describe job/j\n"},
  };
  for (const auto& c : cases) {
    app.err->clear();
    // The cases share one server, so the Attempt of the case before must go, or its exit code
    // would leak into this one.
    app.server->remove("kelvo.dev/v1", "Attempt", "default", "j-1");
    if (c.attempt) {
      // The label ties the Attempt to the Job.
      json att = {{"apiVersion", "kelvo.dev/v1"},
                  {"kind", "Attempt"},
                  {"metadata", {{"name", "j-1"}, {"namespace", "default"}, {"labels", {{"kelvo.dev/job", "j"}}}}},
                  {"status", json::object()}};
      if (c.attemptExit) att["status"]["exitCode"] = *c.attemptExit;
      ASSERT_TRUE(app.server->put(att));
    }
    put(c.status, c.spec);
    endLog();
    // Runs on the test's own thread: the Job has already ended and its log is closed, so the call
    // returns without further events.
    Status st = followJob(app.a, runCtx, *g, "default", "j");
    EXPECT_EQ(codeOf(st), c.code) << c.status.dump();
    EXPECT_EQ(app.err->str(), c.err) << c.status.dump();
  }
}

TEST_F(Follow, WithoutATerminalTheFirstCtrlCCancelsAndExits130) {
  ASSERT_TRUE(startRunning());
  press();
  // No Cancelled version is ever put, so the follower must leave after sending the request and not
  // wait for the phase.
  EXPECT_EQ(finished(), 130);
  EXPECT_EQ(app.err->str(), " ▶ Running\nCanceling job/j…\n");
  auto p = patches();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].path, "/apis/kelvo.dev/v1/namespaces/default/jobs/j");
  EXPECT_EQ(p[0].header("Content-Type"), "application/merge-patch+json");
  // A merge patch changes only the fields it names, so the rest of the spec stays as it was.
  EXPECT_EQ(json::parse(p[0].body), json::parse(R"({"spec":{"state":"Cancelled"}})"));
  EXPECT_EQ(p[0].queryValue("fieldManager"), "");
  EXPECT_EQ(p[0].queryValue("dryRun"), "");
}

TEST_F(Follow, OnATerminalOnlyAYCancels) {
  // The answer is trimmed and its case ignored, but it must then be exactly "y"; "yes" counts as a
  // refusal.
  struct Case {
    std::string typed;  // nullopt-like "<eof>" closes the input
    bool cancels;
  } cases[] = {{"y\n", true}, {"Y\n", true}, {" y \n", true}, {"yes\n", false}, {"\n", false}, {"<eof>", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // All cases share the fixture. Old stderr text would satisfy the waits at once, and old
    // requests would spoil the count of patches.
    app.err->clear();
    app.server->clearJournal();
    terminal();
    ASSERT_TRUE(startRunning());
    ASSERT_TRUE(askToCancel());
    if (c.typed == "<eof>") endInput();
    else type(c.typed);
    if (c.cancels) {
      ASSERT_TRUE(waitErr("Canceling job/j…\n"));
      endLog();
      put({{"phase", "Cancelled"}});
      // After a cancel from here, Cancelled exits with 130; the same phase brought about by
      // somebody else gives 125 in the table above.
      EXPECT_EQ(finished(), 130);
      EXPECT_EQ(app.err->str(), " ▶ Running\n\nCancel job/j? [y/N] Canceling job/j…\n ✗ Cancelled      · cost pending\n");
      EXPECT_EQ(patches().size(), 1u);
    } else {
      // Any other answer, or the end of input, detaches: the code is also 130, but no PATCH is
      // sent and the Job is left running.
      EXPECT_EQ(finished(), 130);
      EXPECT_EQ(app.err->str(), " ▶ Running\n\nCancel job/j? [y/N] Detached; `kelvo logs -f job/j` reattaches.\n");
      EXPECT_TRUE(patches().empty());
    }
    // The "<eof>" case has already closed the write end. In the others it must be closed before
    // terminal() overwrites the descriptor on the next round.
    if (answerFd >= 0) endInput();
    ::close(readFd);
  }
}

TEST_F(Follow, ASecondCtrlCAsksAgainAndCancelsAgain) {
  terminal();
  ASSERT_TRUE(startRunning());
  ASSERT_TRUE(askToCancel());
  type("y\n");
  ASSERT_TRUE(waitErr("Canceling job/j…\n"));
  // The first request does not end the follow while the Job still runs, so the question must
  // appear a second time.
  ASSERT_TRUE(askToCancel(2));
  type("y\n");
  ASSERT_TRUE(waitErr("Canceling job/j…\n", 2));
  EXPECT_EQ(patches().size(), 2u);
  endLog();
  put({{"phase", "Cancelled"}});
  EXPECT_EQ(finished(), 130);
}

TEST_F(Follow, JobThatEndsWhileTheQuestionIsOpen) {
  // A "y" still sends the cancel; the server refuses it since the Job ended.
  terminal();
  ASSERT_TRUE(startRunning());
  ASSERT_TRUE(askToCancel());
  endLog();
  put({{"phase", "Succeeded"}});
  // Added before the answer is typed, so that the PATCH is sure to meet it.
  app.server->addFault(emulator::Fault::respond(
      "PATCH", "/apis/", 409, emulator::statusBody(409, "Conflict", "job j has already finished")));
  type("y\n");
  EXPECT_EQ(finished(), 125);
  const auto* e = result.error().as<exitError>();
  // as() gives a null pointer for another error type, so this must stop the test before e is used.
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->err());
  EXPECT_EQ(e->err()->what(), "job j has already finished");
}

TEST_F(Follow, AcceptedCancelOfAnEndedJobPrintsThePhaseItEndedIn) {
  terminal();
  ASSERT_TRUE(startRunning());
  ASSERT_TRUE(askToCancel());
  endLog();
  put({{"phase", "Succeeded"}});
  type("y\n");
  // The same course as the test before, but without the refusal. The phase decides: Succeeded
  // gives 0, although a cancel was sent.
  EXPECT_EQ(finished(), 0);
  EXPECT_NE(app.err->str().find("✓ Succeeded in"), std::string::npos) << app.err->str();
}

TEST_F(Follow, DeletedJobEndsWith125) {
  ASSERT_TRUE(startRunning());
  // The test neither ends the log nor moves the clock, so the follower has to return on the
  // deletion alone.
  app.server->remove("kelvo.dev/v1", "Job", "default", "j");
  EXPECT_EQ(finished(), 125);
  const auto* e = result.error().as<exitError>();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->err());
  EXPECT_EQ(e->err()->what(), "jobs/j was deleted");
}

TEST_F(Follow, LogThatNeverEndsIsDrainedForTenSeconds) {
  ASSERT_TRUE(startRunning());
  // A log stream must be open before the Job ends, or there would be nothing to drain.
  ASSERT_TRUE(book->waitForActive(1, 10s));
  put({{"phase", "Succeeded"}});
  // Waits until the drain's timer is set. Advancing earlier would spend the 9 s before the limit
  // began to count.
  ASSERT_TRUE(app.clock->waitForPending(1));
  app.clock->advance(9s);
  EXPECT_EQ(app.err->str().find("Succeeded in"), std::string::npos);
  app.clock->advance(1s);
  EXPECT_EQ(finished(), 0);
  // The drain is part of the printed time: the clock stood 10 s later when the line was made.
  EXPECT_NE(app.err->str().find(" ✓ Succeeded in 10s"), std::string::npos) << app.err->str();
}

TEST_F(Follow, CtrlCEndsTheDrainAtOnce) {
  // The clock never reaches the drain's limit: only the press can end it.
  terminal();
  ASSERT_TRUE(startRunning());
  ASSERT_TRUE(book->waitForActive(1, 10s));
  put({{"phase", "Succeeded"}});
  // The pending timer shows that the drain has begun, so the press meets the drain and not a
  // running Job, which would bring up the question.
  ASSERT_TRUE(app.clock->waitForPending(1));
  press();
  EXPECT_EQ(finished(), 0);
  // The Job had ended: nothing to ask and nothing to cancel.
  EXPECT_EQ(app.err->str().find("[y/N]"), std::string::npos) << app.err->str();
  EXPECT_NE(app.err->str().find(" ✓ Succeeded in 0s"), std::string::npos) << app.err->str();
  EXPECT_TRUE(patches().empty());
  endInput();
  ::close(readFd);
}

// The detail starts 15 columns after the start of the label: "Scheduled" has 9 characters and gets
// 6 spaces. A longer label, such as the 19 characters of "Succeeded in 1h0m0s", is followed by one
// space. An empty detail leaves no blanks at the end.
TEST(PhaseLine, LayoutPadsTheColumnAndTrimsTheEnd) {
  EXPECT_EQ(phasePrinter::line("▶", "Running", ""), " ▶ Running\n");
  EXPECT_EQ(phasePrinter::line("✓", "Scheduled", "aws/L4"), " ✓ Scheduled      aws/L4\n");
  EXPECT_EQ(phasePrinter::line("✓", "Succeeded in 1h0m0s", "· x"), " ✓ Succeeded in 1h0m0s · x\n");
}

}  // namespace
}  // namespace kelvo::cli
