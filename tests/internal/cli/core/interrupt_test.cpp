// The interrupt watcher, the claim slot and the run context, with an
// injected Interrupts channel standing in for the operating system.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <tuple>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "tests/internal/cli/core/interrupt_support.h"

namespace kelvo::cli::core {
namespace {

using testing::InterruptHost;
using testing::expectEndsTheRun;

TEST(Interrupts, FirstUnclaimedPressCancelsTheRunWithInterrupted) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  ASSERT_TRUE(h.a.runContext().has_value());
  // A command that waits on the run context, as every request does.
  Status result;
  std::thread command([&, ctx = ctx] {
    ctx.wait();
    result = fail(ctx.cause().value_or(newError("none")).wrap("get jobs"));
  });
  ASSERT_TRUE(h.signals->send(SIGINT));
  command.join();
  EXPECT_TRUE(wasInterrupted(ctx));
  EXPECT_EQ(ctx.cause()->what(), "interrupted");
  EXPECT_EQ(h.a.exitCode(ctx, result), 130);
  EXPECT_EQ(h.err->str(), "");
  stop();
  EXPECT_EQ(h.released.load(), 1);
  EXPECT_TRUE(wasInterrupted(ctx));  // the stop function keeps the first cause
}

// A kill ends the run as the first unclaimed Ctrl+C does, also while a
// command claims Ctrl+C, and the process exits 128 + the signal.
TEST(Interrupts, TerminationSignalsEndTheRunEvenWhenCtrlCIsClaimed) {
  for (bool claimed : {false, true}) expectEndsTheRun(SIGTERM, claimed, "terminated", 143);
}

TEST(Interrupts, SuccessAfterAnInterruptStillExits130) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  h.signals->send(SIGINT);
  ctx.wait();
  EXPECT_EQ(h.a.exitCode(ctx, {}), 130);
  stop();
}

TEST(Interrupts, AfterTheFirstPressNothingReadsTheChannel) {
  InterruptHost h(true, false);  // a host without ReleaseInterrupts
  auto [ctx, stop] = h.a.interruptible(Context::background());
  h.signals->send(SIGINT);
  ctx.wait();
  stop();  // joins the watcher, which has ended
  EXPECT_TRUE(h.signals->trySend(SIGINT));
  EXPECT_FALSE(h.signals->trySend(SIGINT));  // further presses only fill it
  EXPECT_EQ(h.signals->size(), 1u);
}

TEST(Interrupts, ClaimedPressesGoToTheClaimantUntilReleased) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  auto [claim, release] = h.a.claimInterrupts();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.signals->send(SIGINT));
    ASSERT_EQ(claim->recv(), SIGINT);
    EXPECT_FALSE(ctx.done());
  }
  release();
  h.signals->send(SIGINT);
  ctx.wait();
  EXPECT_TRUE(wasInterrupted(ctx));
  EXPECT_EQ(claim->size(), 0u);
  stop();
  EXPECT_EQ(h.released.load(), 1);
}

TEST(Interrupts, ANewClaimReplacesTheOld) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  auto [first, releaseFirst] = h.a.claimInterrupts();
  auto [second, releaseSecond] = h.a.claimInterrupts();
  h.signals->send(SIGINT);
  ASSERT_EQ(second->recv(), SIGINT);
  EXPECT_EQ(first->size(), 0u);
  stop();
}

TEST(Interrupts, TheWatcherStartsAtTheFirstLookAtTheRun) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  ASSERT_TRUE(h.signals->send(SIGINT));
  // Nothing has looked at the run yet, so nothing took the press.
  EXPECT_EQ(h.signals->size(), 1u);
  EXPECT_EQ(h.released.load(), 0);
  // The first look handles the waiting press before it answers.
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(wasInterrupted(ctx));
  EXPECT_EQ(h.released.load(), 1);
  stop();
}

TEST(Interrupts, APressNoWatcherSawStillInterruptsTheRun) {
  // A command that never looks at its context (version) runs without a
  // watcher; the stop function handles what came meanwhile.
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  ASSERT_TRUE(h.signals->send(SIGINT));
  stop();
  EXPECT_TRUE(wasInterrupted(ctx));
  EXPECT_EQ(h.a.exitCode(ctx, {}), 130);
  EXPECT_EQ(h.released.load(), 1);
  EXPECT_EQ(h.signals->size(), 0u);
}

TEST(Interrupts, AClaimStartsTheWatcher) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  auto [claim, release] = h.a.claimInterrupts();
  ASSERT_TRUE(h.signals->send(SIGINT));
  EXPECT_EQ(claim->recv(), SIGINT);
  release();
  stop();
  EXPECT_FALSE(wasInterrupted(ctx));
}

TEST(Interrupts, ForwardWithoutClaimReportsFalse) {
  interrupts slot;
  EXPECT_FALSE(slot.forward(SIGINT));
  slot.claimed = std::make_shared<Channel<int>>(1);
  EXPECT_TRUE(slot.forward(SIGINT));
  EXPECT_TRUE(slot.forward(SIGINT));  // dropped, still claimed
  EXPECT_EQ(slot.claimed->size(), 1u);
}

TEST(Interrupts, StopEndsTheRunWithoutInterrupt) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  stop();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(wasInterrupted(ctx));
  EXPECT_EQ(h.released.load(), 0);
  // The watcher is gone: a press now stays in the channel.
  EXPECT_TRUE(h.signals->trySend(SIGINT));
}

TEST(Interrupts, NoChannelMeansNoWatcher) {
  InterruptHost h(false);
  auto [ctx, stop] = h.a.interruptible(Context::background());
  EXPECT_FALSE(ctx.done());
  stop();
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(wasInterrupted(ctx));
  EXPECT_EQ(h.a.exitCode(ctx, {}), 0);
}

TEST(Interrupts, ParentCancellationIsNoInterrupt) {
  InterruptHost h;
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [ctx, stop] = h.a.interruptible(parent);
  cancelParent();
  ctx.wait();
  EXPECT_FALSE(wasInterrupted(ctx));
  stop();
}

TEST(Interrupts, DroppingTheStopFunctionEndsTheWatcher) {
  InterruptHost h;
  {
    auto [ctx, stop] = h.a.interruptible(Context::background());
  }
  // Nothing reads the channel any more, and nothing hung on the way out.
  EXPECT_TRUE(h.signals->trySend(SIGINT));
  EXPECT_EQ(h.released.load(), 0);
}

TEST(Interrupts, ClosedSourceEndsTheWatcher) {
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  h.signals->close();
  stop();
  EXPECT_FALSE(wasInterrupted(ctx));
}

}  // namespace
}  // namespace kelvo::cli::core
