// The App of the interrupt tests, with a channel of its own standing in
// for the operating system's delivery.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "internal/cli/core/app.h"

namespace kelvo::cli::testing {

struct InterruptHost {
  core::App a;
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  std::shared_ptr<Channel<int>> signals = std::make_shared<Channel<int>>(1);
  std::atomic<int> released{0};
  explicit InterruptHost(bool withInterrupts = true, bool withRelease = true) {
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = std::make_shared<StringWriter>();
    a.Streams.ErrOut = err;
    if (withInterrupts) a.Interrupts = signals;
    if (withRelease) a.ReleaseInterrupts = [this] { released++; };
  }
};

// A signal that ends the run (claimed: while a command claims Ctrl+C) ends
// it with cause, wrapping the interrupt, and the process exits with code,
// printing nothing.
inline void expectEndsTheRun(int sig, bool claimed, const std::string& cause, int code) {
  SCOPED_TRACE("signal " + std::to_string(sig) + (claimed ? ", claimed" : ""));
  InterruptHost h;
  auto [ctx, stop] = h.a.interruptible(Context::background());
  std::shared_ptr<Channel<int>> claim;
  std::function<void()> release;
  if (claimed) std::tie(claim, release) = h.a.claimInterrupts();
  ASSERT_TRUE(h.signals->send(sig));
  ctx.wait();
  EXPECT_TRUE(core::wasInterrupted(ctx));
  EXPECT_EQ(ctx.cause()->what(), cause);
  EXPECT_EQ(core::endSignalOf(ctx), sig);
  EXPECT_EQ(h.a.exitCode(ctx, fail(ctx.cause()->wrap("volume get"))), code);
  EXPECT_EQ(h.err->str(), "");
  if (claim) {
    EXPECT_EQ(claim->size(), 0u);
  }
  if (release) release();
  stop();
  EXPECT_EQ(h.released.load(), 1);
}

}  // namespace kelvo::cli::testing
