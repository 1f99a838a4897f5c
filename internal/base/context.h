// Context: cancellation with a cause, deadlines on a Clock, and callbacks that
// run when the context ends. Copies share one state; children end with their
// parent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace kelvo {

class Clock;
using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded", compared by identity.
const Error& canceledError();
const Error& deadlineExceededError();

class Context {
 public:
  // The root context: never ends.
  static Context background();

  bool done() const;
  // canceledError() or deadlineExceededError() once ended; nullopt before.
  std::optional<Error> err() const;
  // The cause given to the cancel function, else err().
  std::optional<Error> cause() const;
  std::optional<TimePoint> deadline() const;

  // Runs fn once when the context ends (on the cancelling thread, or at once
  // when it has already ended). The returned function unregisters fn and
  // returns true when that stopped it from running.
  std::function<bool()> afterFunc(std::function<void()> fn) const;

  // Blocks until the context ends.
  void wait() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error&)>;

std::pair<Context, CancelFunc> withCancel(const Context& parent);
// The cause given to the returned function becomes the child's cause().
std::pair<Context, CancelCauseFunc> withCancelCause(const Context& parent);
// Like withCancelCause; onFirstUse runs once, when the child (or a copy) is
// first consulted: done, err, cause, deadline, afterFunc, wait, or a child
// made of it. Lets the maker start what may end the context (a watcher
// thread) only once something is watching it.
std::pair<Context, CancelCauseFunc> withCancelCauseOnFirstUse(const Context& parent,
                                                              std::function<void()> onFirstUse);
// Ends with deadlineExceededError() once clock reaches the deadline.
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock& clock, TimePoint deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock& clock, Duration timeout);
// Like withTimeout, with the deadline counted from now, but the child looks
// at its parent and sets its timer only at its own first look: a time limit
// that nothing ends up waiting under (an answer served from a disk cache)
// starts no timer thread and no watcher of the parent. Looks from several
// threads at once are not ordered with that first look.
std::pair<Context, CancelFunc> withTimeoutOnFirstUse(const Context& parent, Clock& clock, Duration timeout);

}  // namespace kelvo
