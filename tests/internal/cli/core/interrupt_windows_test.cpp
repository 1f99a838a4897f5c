// The console's events on Windows: what the handler makes of each, in the
// states of interrupt.h, handed to it directly (wine cannot send a program
// Ctrl+C), and the run they interrupt.
#include <windows.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/interrupt_windows.h"
#include "tests/internal/cli/core/interrupt_support.h"

namespace kelvo::cli::core {
namespace {

using detail::consoleEvent;
using detail::consoleOutcome;

// One step: an event handed to the handler (the outcome and what then
// waits in the channel checked), or "feed" (the watcher asks for the
// presses), "feed other" (of a channel that is not the process's) or
// "release".
struct Step {
  std::string action;
  DWORD event = 0;
  consoleOutcome want = consoleOutcome::passed;
  std::size_t waiting = 0;
};

TEST(ConsoleEvents, EachEventInEachState) {
  constexpr consoleOutcome passed = consoleOutcome::passed, handled = consoleOutcome::handled,
                           held = consoleOutcome::held;
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> delivered;  // what the channel holds at the end, in order
  } cases[] = {
      // Before a watcher runs the first press is kept for it, and the next
      // one ends the process.
      {"before the watcher", {{"event", CTRL_C_EVENT, handled, 1}, {"event", CTRL_C_EVENT, passed, 1}}, {SIGINT}},
      // Once it asked for them, every press goes to the channel, which keeps
      // one.
      {"fed", {{"feed"}, {"event", CTRL_C_EVENT, handled, 1}, {"event", CTRL_C_EVENT, handled, 1}}, {SIGINT}},
      {"a press before the watcher asked", {{"event", CTRL_C_EVENT, handled, 1}, {"feed"},
                                            {"event", CTRL_C_EVENT, handled, 1}}, {SIGINT}},
      {"another channel is not fed", {{"feed other"}, {"event", CTRL_C_EVENT, handled, 1},
                                      {"event", CTRL_C_EVENT, passed, 1}}, {SIGINT}},
      // Released, every event gets the system's handling.
      {"released", {{"feed"}, {"release"}, {"event", CTRL_C_EVENT, passed, 0}, {"event", CTRL_BREAK_EVENT, passed, 0},
                    {"event", CTRL_CLOSE_EVENT, passed, 0}}, {}},
      {"released before the watcher", {{"release"}, {"feed"}, {"event", CTRL_C_EVENT, passed, 0}}, {}},
      // The first ending event reaches the run (Ctrl+Break as a kill, the
      // console's closing as a hangup), and the handler holds a process the
      // system would end until the run ends it; the next ones are the
      // system's.
      {"Ctrl+Break", {{"event", CTRL_BREAK_EVENT, handled, 1}, {"event", CTRL_BREAK_EVENT, passed, 1},
                      {"event", CTRL_C_EVENT, handled, 1}}, {SIGTERM}},
      {"closing the console", {{"event", CTRL_CLOSE_EVENT, held, 1}, {"event", CTRL_CLOSE_EVENT, passed, 1}}, {1}},
      {"logging off, then shutting down", {{"feed"}, {"event", CTRL_LOGOFF_EVENT, held, 1},
                                           {"event", CTRL_SHUTDOWN_EVENT, passed, 1}}, {SIGTERM}},
      {"Ctrl+Break after the closing", {{"event", CTRL_CLOSE_EVENT, held, 1}, {"event", CTRL_BREAK_EVENT, passed, 1}},
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ch, release] = notifyInterrupts();
    ASSERT_TRUE(ch);
    auto other = std::make_shared<Channel<int>>(1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + s.action);
      if (s.action == "feed") {
        pumpInterrupts(ch);
        feedInterrupts(ch);
      } else if (s.action == "feed other") {
        feedInterrupts(other);
      } else if (s.action == "release") {
        release();
      } else {
        EXPECT_EQ(consoleEvent(s.event), s.want) << "event " << s.event;
        EXPECT_EQ(ch->size(), s.waiting);
      }
    }
    std::vector<int> got;
    while (auto sig = ch->tryRecv()) got.push_back(*sig);
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(other->size(), 0u);
  }
}

// The run of an App fed by the console: Ctrl+C interrupts it (exit 130)
// and hands the next press to the system; a claim takes the presses, and
// Ctrl+Break (143) or closing the console (129) still ends the run.
TEST(ConsoleEvents, TheRunTheyInterrupt) {
  {
    testing::InterruptHost h(false, false);
    auto [ch, release] = notifyInterrupts();
    h.a.Interrupts = ch;
    h.a.ReleaseInterrupts = release;
    auto [ctx, stop] = h.a.interruptible(Context::background());
    (void)ctx.done();  // the watcher starts at the first look
    EXPECT_EQ(consoleEvent(CTRL_C_EVENT), consoleOutcome::handled);
    ctx.wait();
    EXPECT_TRUE(wasInterrupted(ctx));
    EXPECT_EQ(h.a.exitCode(ctx, {}), 130);
    stop();  // the watcher has handed the presses back when it ends
    EXPECT_EQ(consoleEvent(CTRL_C_EVENT), consoleOutcome::passed) << "the second press ends the process";
  }
  const struct {
    DWORD event;
    consoleOutcome outcome;
    std::string cause;
    int code;
  } ends[] = {
      {CTRL_BREAK_EVENT, consoleOutcome::handled, "terminated", 143},
      {CTRL_CLOSE_EVENT, consoleOutcome::held, "hangup", 129},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.cause);
    testing::InterruptHost h(false, false);
    auto [ch, release] = notifyInterrupts();
    h.a.Interrupts = ch;
    h.a.ReleaseInterrupts = release;
    auto [ctx, stop] = h.a.interruptible(Context::background());
    auto [claim, unclaim] = h.a.claimInterrupts();
    for (int press = 0; press < 2; ++press) {
      EXPECT_EQ(consoleEvent(CTRL_C_EVENT), consoleOutcome::handled);
      EXPECT_EQ(claim->recv(), SIGINT);
    }
    EXPECT_FALSE(ctx.err());
    EXPECT_EQ(consoleEvent(e.event), e.outcome);
    ctx.wait();
    EXPECT_TRUE(wasInterrupted(ctx));
    EXPECT_EQ(ctx.cause()->what(), e.cause);
    EXPECT_EQ(h.a.exitCode(ctx, {}), e.code);
    EXPECT_EQ(h.err->str(), "");
    unclaim();
    stop();
    EXPECT_EQ(consoleEvent(CTRL_C_EVENT), consoleOutcome::passed);
    EXPECT_EQ(consoleEvent(CTRL_BREAK_EVENT), consoleOutcome::passed);
  }
  {
    // A press before anything looked at the run still interrupts it.
    testing::InterruptHost h(false, false);
    auto [ch, release] = notifyInterrupts();
    h.a.Interrupts = ch;
    h.a.ReleaseInterrupts = release;
    EXPECT_EQ(consoleEvent(CTRL_C_EVENT), consoleOutcome::handled);
    auto [ctx, stop] = h.a.interruptible(Context::background());
    ctx.wait();
    EXPECT_TRUE(wasInterrupted(ctx));
    stop();
  }
}

}  // namespace
}  // namespace kelvo::cli::core
