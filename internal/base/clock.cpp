/*
 * Provides timers and waiting over two clocks: a real one, whose single background thread runs
 * callbacks as they fall due, and a fake one, whose time moves only through advance and set and
 * whose callbacks run on the thread that moves it or arms an already due timer. after and sleep
 * are built on afterFunc, so they serve both. Both clocks release their mutex while a callback
 * runs, so a callback may arm or stop timers.
 */
#include "internal/base/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace kelvo {

Duration saturatingSeconds(std::int64_t n) {
  // The most whole seconds that fit: with a 64-bit nanosecond count, 9223372036; one more would
  // overflow the conversion.
  constexpr std::int64_t limit = Duration::max().count() / 1'000'000'000;
  if (n > limit) return Duration::max();
  if (n < -limit) return Duration::min();
  return std::chrono::seconds(n);
}

Duration saturatingAdd(Duration a, Duration b) {
  // The bound is moved to the other side, since a + b could overflow before it was compared.
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  if (b < Duration::zero() && a < Duration::min() - b) return Duration::min();
  return a + b;
}

namespace {

// t + d, clamped to the latest time the clock can name: a timer far enough
// out simply never fires.
template <class TP>
TP dueAt(TP t, Duration d) {
  using D = typename TP::duration;
  D dd = std::chrono::duration_cast<D>(d);
  if (dd > D::zero() && t.time_since_epoch() > D::max() - dd) return TP::max();
  return t + dd;
}

}  // namespace

std::shared_ptr<Channel<TimePoint>> Clock::after(Duration d) {
  auto ch = std::make_shared<Channel<TimePoint>>(1);
  // The timer handle is dropped, so this cannot be stopped; the clock's own list keeps the entry
  // alive. trySend never blocks the thread that runs timers.
  afterFunc(d, [this, ch] { ch->trySend(now()); });
  return ch;
}

bool Clock::sleep(const Context& ctx, Duration d) {
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool cancelled = false;
  };
  // Shared with both callbacks, since stopping a timer does not wait for a callback already
  // running, which may touch the latch after sleep has returned.
  auto latch = std::make_shared<Latch>();
  auto timer = afterFunc(d, [latch] {
    std::lock_guard lk(latch->mu);
    latch->fired = true;
    latch->cv.notify_all();
  });
  auto stop = ctx.afterFunc([latch] {
    std::lock_guard lk(latch->mu);
    latch->cancelled = true;
    latch->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock lk(latch->mu);
    latch->cv.wait(lk, [&] { return latch->fired || latch->cancelled; });
    // When both happened, the elapsed time wins and sleep returns true.
    fired = latch->fired;
  }
  timer->stop();
  stop();
  return fired;
}

namespace {

// One background thread runs the timers of the real clock in deadline order.
class RealClock final : public Clock {
 public:
  struct Entry : Timer {
    RealClock* clock;
    std::function<void()> fn;
    std::atomic<bool> done{false};
    bool stop() override {
      // Whoever sets done first, stop or the loop, decides: true from stop means fn will never
      // run.
      bool was = done.exchange(true);
      if (!was) clock->forget(this);
      return !was;
    }
  };

  RealClock() = default;

  TimePoint now() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> afterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->clock = this;
    e->fn = std::move(fn);
    auto due = dueAt(std::chrono::steady_clock::now(), d);
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
      queue_.emplace(due, e);
    }
    // The new timer may be due before the one the loop is waiting for.
    cv_.notify_all();
    return e;
  }

  void forget(Entry* e) {
    std::lock_guard lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second.get() == e) {
        queue_.erase(it);
        break;
      }
    }
  }

  ~RealClock() override {
    {
      std::lock_guard lk(mu_);
      // Timers still queued are dropped; a running callback finishes before the join returns.
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      // A copy: the entry may be erased while the lock is released.
      const auto due = it->first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      // stop can set done just before forget gets mu_, when the loop has already taken the entry
      // out.
      if (e->done.exchange(true)) continue;
      lk.unlock();
      e->fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> queue_;
  std::thread thread_;
  bool quit_ = false;
};

}  // namespace

std::shared_ptr<Clock> realClock() {
  // Never destroyed: timers may still be pending when the process exits.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

struct FakeClock::Entry : Timer {
  FakeClock* clock;
  TimePoint due;
  std::uint64_t seq;
  std::function<void()> fn;
  bool done = false;
  bool stop() override {
    std::lock_guard lk(clock->mu_);
    if (done) return false;
    done = true;
    auto& v = clock->timers_;
    v.erase(std::remove_if(v.begin(), v.end(), [this](auto& p) { return p.get() == this; }), v.end());
    clock->changed_.notify_all();
    return true;
  }
};

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::now() {
  std::lock_guard lk(mu_);
  return now_;
}

std::shared_ptr<Timer> FakeClock::afterFunc(Duration d, std::function<void()> fn) {
  static std::atomic<std::uint64_t> seq{0};
  auto e = std::make_shared<Entry>();
  e->clock = this;
  e->fn = std::move(fn);
  e->seq = seq++;
  std::unique_lock lk(mu_);
  e->due = dueAt(now_, d);
  timers_.push_back(e);
  changed_.notify_all();
  if (d <= Duration::zero()) fireDue(lk);
  return e;
}

// Needs lk locked and returns it locked. Each round scans afresh, because a callback may have
// changed timers_ while the lock was free. The earliest due goes first, then the lowest seq:
// advancing 5 s past timers at 3 s and 1 s runs the 1 s one first, and both see now() at 5 s.
void FakeClock::fireDue(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    std::shared_ptr<Entry> next;
    for (auto& t : timers_) {
      if (t->due <= now_ && (!next || t->due < next->due || (t->due == next->due && t->seq < next->seq))) next = t;
    }
    if (!next) return;
    next->done = true;
    timers_.erase(std::remove(timers_.begin(), timers_.end(), next), timers_.end());
    changed_.notify_all();
    lk.unlock();
    next->fn();
    lk.lock();
  }
}

void FakeClock::advance(Duration d) {
  std::unique_lock lk(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  fireDue(lk);
}

void FakeClock::set(TimePoint t) {
  std::unique_lock lk(mu_);
  // Time may also go back; pending timers keep their absolute due time.
  now_ = t;
  fireDue(lk);
}

std::size_t FakeClock::pending() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

// Lets a caller wait until another thread has armed its timers before moving the time; limit runs
// in real time.
bool FakeClock::waitForPending(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return timers_.size() >= n; });
}

}  // namespace kelvo
