/*
 * Exercises error chains, cancellable contexts, clocks and channels, mostly on a FakeClock, where
 * time moves only through advance. Cancelling a context reaches its children, ends the sleeps and
 * receives that wait on it, and leaves an error that can be matched through its wraps. Where a
 * sleeping thread takes part, the test first waits until its timer is pending, since advancing
 * earlier would miss it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/base/channel.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/detached.h"
#include "internal/base/error.h"

namespace kelvo {
namespace {

// An error node with a payload, to be found with as<CodeError>(). Its text is that of the inner
// error if there is one, otherwise "exit status N", and cause() lets a search go on into the inner
// error.
struct CodeError : ErrorNode {
  int code;
  // Shared ownership keeps the inner node alive while cause() hands out a plain pointer to it.
  std::shared_ptr<const ErrorNode> inner;
  std::string text() const override { return inner ? inner->text() : "exit status " + std::to_string(code); }
  const ErrorNode* cause() const override { return inner.get(); }
};

TEST(Error, WrapIsAs) {
  Error sentinel = newError("not found");
  // Each wrap puts its text in front, so the last one applied is read first.
  Error e = sentinel.wrap("open repository").wrap("volume get");
  EXPECT_EQ(e.what(), "volume get: open repository: not found");
  EXPECT_TRUE(e.is(sentinel));
  // Errors match by identity, not by text: a second error with the same words is another error.
  EXPECT_FALSE(e.is(newError("not found")));

  auto code = std::make_shared<CodeError>();
  code->code = 124;
  code->inner = e.shared();
  Error outer = Error(code).wrap("wait");
  ASSERT_NE(outer.as<CodeError>(), nullptr);
  EXPECT_EQ(outer.as<CodeError>()->code, 124);
  EXPECT_TRUE(outer.is(sentinel));
  // The search goes from an error down to its causes; e lies below the code error and so does not
  // find it.
  EXPECT_EQ(e.as<CodeError>(), nullptr);
  // wrapWith shows only the text it is given and keeps the cause for matching alone.
  EXPECT_EQ(wrapWith("signed in, but: x", sentinel).what(), "signed in, but: x");
}

TEST(Error, TwoCausesAreBothFound) {
  Error first = newError("snapshot content does not match its manifest");
  Error second = newError("unexpected EOF");
  auto code = std::make_shared<CodeError>();
  code->code = 3;
  Error coded(code);
  // The causes form a tree: first on one side, and on the other "z" with coded and second below
  // it. A search has to follow both branches, while the text "z" does not show in what().
  Error both = wrapWith("x: y", first, wrapWith("z", coded, second)).wrap("restore");
  EXPECT_EQ(both.what(), "restore: x: y");
  EXPECT_TRUE(both.is(first));
  EXPECT_TRUE(both.is(second));
  EXPECT_TRUE(both.is(coded));
  EXPECT_FALSE(both.is(newError("unexpected EOF")));
  ASSERT_NE(both.as<CodeError>(), nullptr);
  EXPECT_EQ(both.as<CodeError>()->code, 3);
}

TEST(Context, CancelWithCausePropagatesToChildren) {
  auto [parent, cancel] = withCancelCause(Context::background());
  auto [child, childCancel] = withCancel(parent);
  int calls = 0;
  child.afterFunc([&] { ++calls; });
  // Adds 100 rather than 1, so that a callback that ran in spite of being unregistered would show
  // in the count.
  auto unregistered = child.afterFunc([&] { calls += 100; });
  EXPECT_TRUE(unregistered());
  EXPECT_FALSE(child.done());
  Error interrupted = newError("interrupted");
  cancel(interrupted);
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(parent.cause()->is(interrupted));
  EXPECT_TRUE(child.cause()->is(interrupted));
  // err() gives the general reason, cancelled, while cause() gives the particular error passed to
  // cancel.
  EXPECT_TRUE(child.err()->is(canceledError()));
  cancel(newError("second"));  // no effect once ended
  EXPECT_TRUE(parent.cause()->is(interrupted));
  child.afterFunc([&] { ++calls; });  // runs at once
  EXPECT_EQ(calls, 2);
  childCancel();
}

TEST(Context, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = withTimeout(Context::background(), clock, std::chrono::seconds(30));
  ASSERT_TRUE(ctx.deadline().has_value());
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(ctx.done());
  // The context ends when the clock reaches the deadline exactly: 29 + 1 = 30 seconds.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(deadlineExceededError()));
  cancel();
}

TEST(Clock, FakeSleepAndAfter) {
  FakeClock clock;
  auto ch = clock.after(std::chrono::seconds(5));
  EXPECT_FALSE(ch->tryRecv().has_value());
  std::thread sleeper([&] { EXPECT_TRUE(clock.sleep(Context::background(), std::chrono::seconds(10))); });
  // Two timers must be pending, the channel's and the sleeper's. If the clock moved before the
  // sleeper had registered, its ten seconds would count from the later time and join would not
  // return.
  ASSERT_TRUE(clock.waitForPending(2));
  clock.advance(std::chrono::seconds(10));
  sleeper.join();
  EXPECT_TRUE(ch->tryRecv().has_value());

  auto [ctx, cancel] = withCancel(Context::background());
  std::thread interrupted([&, c = ctx] { EXPECT_FALSE(clock.sleep(c, std::chrono::hours(1))); });
  ASSERT_TRUE(clock.waitForPending(1));
  cancel();
  interrupted.join();
  // The cancelled sleep has taken its timer back, although its hour never passed.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Clock, RealTimerFires) {
  auto ch = realClock()->after(std::chrono::milliseconds(5));
  EXPECT_TRUE(ch->recv().has_value());
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  // Closing refuses new values but keeps the two already buffered; recv returns none only once
  // they are taken.
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_TRUE(ch.drained());
}

TEST(Channel, RecvGivesUpWhenContextEnds) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([&] { cancel(); });
  // Nothing is ever sent, so only the context can end this call, whether it is cancelled before or
  // during the wait.
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t.join();
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(Context, WithoutCancelOutlivesItsParentWithinItsOwnLimit) {
  FakeClock clock;
  auto [parent, cancel] = withCancel(Context::background());
  Context detached = withoutCancel(parent);
  auto [limited, stop] = withTimeout(detached, clock, std::chrono::seconds(30));
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_FALSE(limited.done());
  // Being detached passes on to contexts derived from the detached one.
  EXPECT_TRUE(isDetached(limited));
  EXPECT_FALSE(isDetached(parent));
  clock.advance(std::chrono::seconds(30));
  EXPECT_TRUE(limited.done());
  EXPECT_TRUE(limited.err()->is(deadlineExceededError()));
  stop();
}

TEST(Context, ChildKeepsDroppedParentAlive) {
  FakeClock clock;
  Context child = Context::background();
  {
    auto [timed, cancel] = withTimeout(Context::background(), clock, std::chrono::seconds(2));
    auto [c, cancelChild] = withCancel(timed);
    // After the block child is the only handle left. Its parent's timer must still reach it, and
    // dropping the cancel functions uncalled must not count as cancelling.
    child = c;
    (void)cancel;
    (void)cancelChild;
  }
  EXPECT_FALSE(child.done());
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(deadlineExceededError()));
}

TEST(Context, FirstUseHookRunsOnceAtTheFirstLook) {
  struct Case {
    const char* look;
    std::function<void(const Context&)> fn;
  } cases[] = {
      {"done", [](const Context& c) { (void)c.done(); }},
      {"err", [](const Context& c) { (void)c.err(); }},
      {"cause", [](const Context& c) { (void)c.cause(); }},
      {"deadline", [](const Context& c) { (void)c.deadline(); }},
      {"afterFunc", [](const Context& c) { c.afterFunc([] {})(); }},
      {"child", [](const Context& c) { (void)withCancel(c); }},
  };
  for (const auto& k : cases) {
    int runs = 0;
    auto [ctx, cancel] = withCancelCauseOnFirstUse(Context::background(), [&] { ++runs; });
    Context copy = ctx;  // copying, and cancelling, are no looks
    cancel(newError("early"));
    EXPECT_EQ(runs, 0) << k.look;
    // One look through the copy and one through the original: a single run shows that copies share
    // the hook's state.
    k.fn(copy);
    k.fn(ctx);
    EXPECT_EQ(runs, 1) << k.look;
  }
}

TEST(Context, FirstUseHookMayEndTheContextAndLookAtIt) {
  // The hook ends the context (a press that was waiting) and looks at it
  // itself; the look that started it already sees the end.
  Context* self = nullptr;
  // The hook needs the context and its cancel function, which exist only after the call that takes
  // the hook. Both are captured by reference and must be set before the first look.
  CancelCauseFunc end;
  auto [ctx, cancel] = withCancelCauseOnFirstUse(Context::background(), [&] {
    end(newError("interrupted"));
    EXPECT_TRUE(self->done());
  });
  self = &ctx;
  end = cancel;
  // This is the first look; it returns because the hook ends the context.
  ctx.wait();
  EXPECT_EQ(ctx.cause()->what(), "interrupted");
}

TEST(Context, TimeLimitOnFirstUseWaitsForItsFirstLook) {
  FakeClock clock;
  // Nothing looks: no timer, and the parent's own first-use hook stays unrun.
  int parentLooks = 0;
  auto [parent, cancelParent] = withCancelCauseOnFirstUse(Context::background(), [&] { ++parentLooks; });
  {
    auto [ctx, cancel] = withTimeoutOnFirstUse(parent, clock, std::chrono::seconds(2));
    EXPECT_EQ(clock.pending(), 0u);
    EXPECT_EQ(parentLooks, 0);
    // The child's first look also looks at the parent, which runs the parent's hook, and only then
    // is the timer started.
    EXPECT_FALSE(ctx.done());
    EXPECT_EQ(parentLooks, 1);
    EXPECT_EQ(clock.pending(), 1u);
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(ctx.err().value_or(newError("none")).what(), "context deadline exceeded");
    cancel();
  }
  // The limit counts from the making, not from the first look.
  {
    auto [ctx, cancel] = withTimeoutOnFirstUse(parent, clock, std::chrono::seconds(2));
    // Three seconds pass unseen, so the first look finds the two-second limit already over and
    // leaves no timer pending.
    clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(ctx.err().value_or(newError("none")).what(), "context deadline exceeded");
    EXPECT_EQ(clock.pending(), 0u);
  }
  // A parent that ended before the first look ends the child at that look.
  {
    auto [ctx, cancel] = withTimeoutOnFirstUse(parent, clock, std::chrono::seconds(2));
    cancelParent(newError("interrupted"));
    EXPECT_EQ(ctx.cause()->what(), "interrupted");
    EXPECT_EQ(clock.pending(), 0u);
  }
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(Clock, SaturatingDurationsAndFarTimers) {
  EXPECT_EQ(saturatingSeconds(5), std::chrono::seconds(5));
  // More seconds than Duration can hold give its largest or smallest value instead of wrapping
  // round.
  EXPECT_EQ(saturatingSeconds(10'000'000'000), Duration::max());
  EXPECT_EQ(saturatingSeconds(-10'000'000'000), Duration::min());
  EXPECT_EQ(saturatingAdd(Duration::max() - std::chrono::seconds(1), std::chrono::seconds(5)), Duration::max());
  EXPECT_EQ(saturatingAdd(std::chrono::seconds(1), std::chrono::seconds(2)), std::chrono::seconds(3));
  FakeClock c;
  bool fired = false;
  // The due time has to saturate as well: a sum that wrapped round would lie in the past and fire
  // at the first advance.
  auto t = c.afterFunc(Duration::max(), [&] { fired = true; });
  c.advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(fired);
  EXPECT_TRUE(t->stop());
}

}  // namespace
}  // namespace kelvo
