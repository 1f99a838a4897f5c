/*
 * Spreads cancellation and time-outs down a tree of contexts whose copies share one State. A child
 * registers a callback with its parent; its cancel function, its timer and that callback all lead
 * to State::end, which fixes the outcome once, then wakes waiters and runs callbacks, so the end
 * travels on to the next level. Children hold their parent strongly while the link back is weak,
 * so the two form no ownership cycle. Calls that consult a context go through State::used first,
 * which starts any work put off until then.
 */
#include "internal/base/context.h"
#include "internal/base/detached.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "internal/base/clock.h"

namespace kelvo {

// One static instance, since Error::is compares nodes by identity and a second error with the same
// text would not match.
const Error& canceledError() {
  static const Error e = newError("context canceled");
  return e;
}

const Error& deadlineExceededError() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<TimePoint> deadline;
  std::list<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;
  // A child keeps its parent alive: an intermediate context that its maker
  // dropped must still end its children on time-out or cancel.
  std::shared_ptr<State> parent;
  // Unregisters the child from the parent on destruction.
  std::function<bool()> detachFromParent;
  std::shared_ptr<Timer> timer;
  // Set before the context is handed out; taken by the first look.
  std::function<void()> onFirstUse;
  std::atomic<bool> unused{false};
  // Made by withoutCancel, or a child of such a context.
  bool detached = false;

  // Runs onFirstUse the first time; a look from inside it (or racing it)
  // goes on without waiting.
  void used() {
    // The plain load keeps the usual look cheap; the exchange lets exactly one thread win and run
    // the function. Clearing the flag before the call is what lets the function consult this same
    // context without recursing.
    if (!unused.load(std::memory_order_acquire) || !unused.exchange(false, std::memory_order_acq_rel)) return;
    auto fn = std::move(onFirstUse);
    fn();
  }

  ~State() {
    if (detachFromParent) detachFromParent();
    if (timer) timer->stop();
  }

  // Ends the context; callbacks run outside the lock.
  void end(const Error& e, const Error& c) {
    std::list<std::pair<std::uint64_t, std::function<void()>>> run;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      // The first end wins: a time-out after a cancel changes neither err nor cause.
      if (ended) return;
      ended = true;
      err = e;
      cause = c;
      // Emptying the list under the lock settles the race with unregistering: a callback taken
      // here is no longer found, so its stop function returns false.
      run.swap(callbacks);
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->stop();
    // Callbacks may lock this mutex again, as the one made by link does to read err and cause;
    // under the lock that would deadlock.
    for (auto& [id, fn] : run) fn();
  }
};

namespace {

Context::State* stateOf(const Context& c) { return c.state().get(); }

// The state of c after its first look.
Context::State* look(const Context& c) {
  Context::State* s = stateOf(c);
  if (s != nullptr) s->used();
  return s;
}

// Makes s a child of parent: it ends when the parent ends.
void link(const std::shared_ptr<Context::State>& s, const Context& parent) {
  auto* p = look(parent);
  if (p == nullptr) return;
  {
    std::lock_guard lk(p->mu);
    std::lock_guard lk2(s->mu);
    // The child reports the earlier limit: parent 10:00 and child unset gives 10:00, and a later
    // arm with 10:05 leaves it so.
    if (p->deadline && (!s->deadline || *p->deadline < *s->deadline)) s->deadline = p->deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent.state();
  // When the parent has already ended, this runs the callback at once, so the child has ended with
  // the parent's err and cause before link returns.
  auto stop = parent.afterFunc([weak, weakParent] {
    auto child = weak.lock();
    auto par = weakParent.lock();
    if (!child || !par) return;
    Error e = canceledError(), c = canceledError();
    {
      std::lock_guard lk(par->mu);
      if (par->err) e = *par->err;
      if (par->cause) c = *par->cause;
    }
    child->end(e, c);
  });
  s->detachFromParent = std::move(stop);
  s->parent = parent.state();
}

// Makes a child of parent that ends when the parent ends.
std::shared_ptr<Context::State> childOf(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->detached = isDetached(parent);
  link(s, parent);
  return s;
}

// Ends s with deadlineExceededError() once clock reaches deadline.
void arm(const std::shared_ptr<Context::State>& s, Clock& clock, TimePoint deadline) {
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  }
  std::weak_ptr<Context::State> weak = s;
  auto expire = [weak] {
    if (auto st = weak.lock()) st->end(deadlineExceededError(), deadlineExceededError());
  };
  auto left = deadline - clock.now();
  if (left <= Duration::zero()) {
    expire();
    return;
  }
  auto t = clock.afterFunc(std::chrono::duration_cast<Duration>(left), expire);
  std::lock_guard lk(s->mu);
  // The context may have ended while the timer was being made; end then found no timer to stop, so
  // it is stopped here.
  if (s->ended) {
    t->stop();
  } else {
    s->timer = std::move(t);
  }
}

}  // namespace

Context Context::background() { return Context(nullptr); }

bool Context::done() const {
  if (!s_) return false;
  s_->used();
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  s_->used();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Error> Context::cause() const {
  if (!s_) return std::nullopt;
  s_->used();
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<TimePoint> Context::deadline() const {
  if (!s_) return std::nullopt;
  s_->used();
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::function<bool()> Context::afterFunc(std::function<void()> fn) const {
  if (!s_) return [] { return false; };
  s_->used();
  std::uint64_t id;
  {
    std::unique_lock lk(s_->mu);
    if (s_->ended) {
      // Released first because fn may consult this context, which locks the same mutex.
      lk.unlock();
      fn();
      return [] { return false; };
    }
    id = s_->nextId++;
    s_->callbacks.emplace_back(id, std::move(fn));
  }
  std::weak_ptr<State> weak = s_;
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lk(s->mu);
    for (auto it = s->callbacks.begin(); it != s->callbacks.end(); ++it) {
      if (it->first == id) {
        s->callbacks.erase(it);
        return true;
      }
    }
    return false;
  };
}

bool isDetached(const Context& ctx) { return ctx.state() && ctx.state()->detached; }

Context withoutCancel(const Context& parent) {
  (void)parent;  // no values to keep: a context here carries none
  // With no parent linked, no end from above reaches this state; childOf copies the flag to its
  // children.
  auto s = std::make_shared<Context::State>();
  s->detached = true;
  return Context(s);
}

void Context::wait() const {
  if (!s_) {
    // The background context never ends.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  s_->used();
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->ended; });
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = childOf(parent);
  // The cancel function holds the context weakly: once the last owner is gone, calling it does
  // nothing.
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->end(canceledError(), canceledError());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelCauseFunc> withCancelCause(const Context& parent) {
  auto s = childOf(parent);
  std::weak_ptr<Context::State> weak = s;
  CancelCauseFunc cancel = [weak](const Error& cause) {
    if (auto st = weak.lock()) st->end(canceledError(), cause);
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelCauseFunc> withCancelCauseOnFirstUse(const Context& parent,
                                                              std::function<void()> onFirstUse) {
  auto [ctx, cancel] = withCancelCause(parent);
  if (onFirstUse) {
    ctx.state()->onFirstUse = std::move(onFirstUse);
    // Stored last, with release, so a thread that sees the flag set also sees the function. An
    // empty function leaves the flag clear and is not called.
    ctx.state()->unused.store(true, std::memory_order_release);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock& clock, TimePoint deadline) {
  auto s = childOf(parent);
  arm(s, clock, deadline);
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->end(canceledError(), canceledError());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return withDeadline(parent, clock, clock.now() + std::chrono::duration_cast<TimePoint::duration>(timeout));
}

std::pair<Context, CancelFunc> withTimeoutOnFirstUse(const Context& parent, Clock& clock, Duration timeout) {
  auto s = std::make_shared<Context::State>();
  s->detached = isDetached(parent);
  // Fixed now, not at the first look: with a 30 s limit first consulted after 10 s, arm sets a
  // timer for 20 s.
  TimePoint deadline = clock.now() + std::chrono::duration_cast<TimePoint::duration>(timeout);
  std::weak_ptr<Context::State> weak = s;
  // The state owns this function, so a strong pointer to itself would keep it alive until the
  // first look. The parent is held by value and stays alive until then; the clock is held by
  // reference and must outlive that look.
  s->onFirstUse = [weak, parent, &clock, deadline] {
    auto st = weak.lock();
    if (!st) return;
    link(st, parent);
    arm(st, clock, deadline);
  };
  s->unused.store(true, std::memory_order_release);
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->end(canceledError(), canceledError());
  };
  return {Context(s), cancel};
}

}  // namespace kelvo
