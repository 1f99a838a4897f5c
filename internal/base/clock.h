// Clock: the source of time and timers. Every wait of the program takes its
// time from the App's clock, so tests can advance a FakeClock instead of
// sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"

namespace kelvo {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the timer from firing; true when it had not fired yet.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Runs fn once, on a clock thread, after d has passed on this clock.
  virtual std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) = 0;

  Duration since(TimePoint t) { return now() - t; }
  // A channel that receives the time once d has passed.
  std::shared_ptr<Channel<TimePoint>> after(Duration d);
  // Waits d on this clock; false when ctx ended first.
  bool sleep(const Context& ctx, Duration d);
};

// n seconds as a Duration, clamped to the Duration's range instead of
// overflowing (a server's "10000000000 seconds" stays that long, not 0.1 s).
Duration saturatingSeconds(std::int64_t n);
// a + b, clamped to the Duration's range.
Duration saturatingAdd(Duration a, Duration b);

// The process-wide real clock (system time; timers on one background thread).
std::shared_ptr<Clock> realClock();

// A clock for tests: time moves only with advance() or set(); due timers
// fire inside those calls, in deadline order.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  TimePoint now() override;
  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override;

  void advance(Duration d);
  void set(TimePoint t);
  // Timers scheduled and neither fired nor stopped.
  std::size_t pending();
  // Blocks (in real time, at most `limit`) until at least n timers are
  // pending; true when they are. Lets a test wait for code under test to
  // start waiting before it advances the clock.
  bool waitForPending(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Entry;
  void fireDue(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace kelvo
