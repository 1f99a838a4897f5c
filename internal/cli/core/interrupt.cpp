// Ctrl+C and the run context: the first press that no command has claimed
// cancels the run with the cause "interrupted" and hands the next press back
// to the operating system, so a second Ctrl+C ends the process at once.
// SIGTERM and SIGHUP do the same whether or not a command claims Ctrl+C.
#include <system_error>
#include <thread>

#include "internal/cli/core/app.h"
#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/interrupt_impl.h"

namespace kelvo::cli::core {

const Error& errInterrupted() {
  static const Error e = newError("interrupted");
  return e;
}

bool wasInterrupted(const kelvo::Context& ctx) {
  auto cause = ctx.cause();
  return cause && cause->is(errInterrupted());
}

namespace {

class endSignalError final : public ErrorNode {
 public:
  explicit endSignalError(int sig) : sig_(sig) {}
  std::string text() const override { return detail::endSignalWord(sig_); }
  const ErrorNode* cause() const override { return errInterrupted().node(); }
  int sig() const { return sig_; }

 private:
  int sig_;
};

}  // namespace

Error errEndSignal(int sig) { return Error(std::make_shared<endSignalError>(sig)); }

int endSignalOf(const kelvo::Context& ctx) {
  auto cause = ctx.cause();
  const auto* e = cause ? cause->as<endSignalError>() : nullptr;
  return e != nullptr ? e->sig() : 0;
}

bool interrupts::forward(int sig) {
  std::lock_guard lk(mu);
  if (!claimed) return false;
  // Never blocks: a claimant that does not read must not stall the watcher.
  (void)claimed->trySend(sig);
  return true;
}

namespace {

// The watcher of one run: turns presses from the source into the claimant's
// or the run's cancellation. It starts when the run context is first looked
// at, so a command that never waits on anything (version, completion, help)
// runs without it, and without any thread.
struct interruptWatch {
  std::shared_ptr<Channel<int>> source;
  std::shared_ptr<interrupts> slot;
  std::function<void()> release;
  CancelCauseFunc cancel;

  std::mutex mu;
  enum class phase { idle, watching, ended } at = phase::idle;
  kelvo::Context doneCtx = kelvo::Context::background();
  kelvo::CancelFunc closeDone;
  std::jthread thread;

  ~interruptWatch() { end(); }

  // Handles one press; true when it interrupted the run (nothing more is
  // read after that).
  bool handle(int sig) {
    if (detail::isEndSignal(sig)) {
      cancel(errEndSignal(sig));
      if (release) release();
      return true;
    }
    if (slot->forward(sig)) return false;
    cancel(errInterrupted());
    if (release) release();
    return true;
  }

  // Presses that arrived before the watcher ran are handled at once.
  bool drain() {
    pumpInterrupts(source);
    while (auto sig = source->tryRecv()) {
      if (handle(*sig)) return true;
    }
    return false;
  }

  void start() {
    {
      std::lock_guard lk(mu);
      if (at != phase::idle) return;
      at = phase::watching;
    }
    if (drain()) return;
    feedInterrupts(source);
    std::lock_guard lk(mu);
    if (at != phase::watching) return;  // ended meanwhile
    auto [ctx, close] = withCancel(kelvo::Context::background());
    doneCtx = ctx;
    closeDone = close;
    thread = std::jthread([this, done = ctx] {
      while (true) {
        std::optional<int> sig = source->recv(done);
        if (!sig || handle(*sig)) return;  // stopped, the source closed, or interrupted
      }
    });
  }

  // Ends the watcher and waits for it; a watcher that never ran handles the
  // presses that are waiting first.
  void end() {
    phase was;
    std::jthread t;
    {
      std::lock_guard lk(mu);
      was = at;
      at = phase::ended;
      t = std::move(thread);
      if (closeDone) closeDone();
    }
    if (was == phase::idle) drain();
  }
};

}  // namespace

std::pair<kelvo::Context, std::function<void()>> App::interruptible(const kelvo::Context& parent) {
  if (!Interrupts) {
    auto [ctx, cancel] = withCancelCause(parent);
    {
      std::lock_guard lk(runCtxMu_);
      runCtx = ctx;
    }
    return {ctx, [cancel] { cancel(canceledError()); }};
  }
  auto watch = std::make_shared<interruptWatch>();
  watch->source = Interrupts;
  watch->slot = ints;
  watch->release = ReleaseInterrupts;
  // The stop function owns the watcher; the context only starts it.
  std::weak_ptr<interruptWatch> weak = watch;
  auto [ctx, cancel] = withCancelCauseOnFirstUse(parent, [weak] {
    if (auto w = weak.lock()) {
      try {
        w->start();
      } catch (const std::system_error&) {
        // No thread to be had: presses keep the system's handling.
      }
    }
  });
  watch->cancel = cancel;
  {
    std::lock_guard lk(runCtxMu_);
    runCtx = ctx;
  }
  auto stop = [watch, cancel] {
    watch->end();
    cancel(canceledError());
  };
  return {ctx, stop};
}

std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> App::claimInterrupts() {
  auto ch = std::make_shared<Channel<int>>(1);
  {
    std::lock_guard lk(ints->mu);
    ints->claimed = ch;
  }
  // A claim waits for presses, so the run's watcher must be running: the
  // first look at the run context starts it.
  if (auto run = runContext()) (void)run->done();
  auto slot = ints;
  return {ch, [slot] {
            std::lock_guard lk(slot->mu);
            slot->claimed.reset();
          }};
}

std::optional<kelvo::Context> App::runContext() const {
  std::lock_guard lk(runCtxMu_);
  return runCtx;
}

}  // namespace kelvo::cli::core
