// Ctrl+C and the run context: the first press that no command has claimed
// cancels the run with the cause "interrupted" and hands the next press back
// to the operating system, so a second Ctrl+C ends the process at once.
// SIGTERM and SIGHUP do the same whether or not a command claims Ctrl+C.
#include <csignal>
#include <system_error>
#include <thread>

#include "internal/cli/core/app.h"
#include "internal/cli/core/interrupt.h"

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
  std::string text() const override { return sig_ == SIGHUP ? "hangup" : "terminated"; }
  const ErrorNode* cause() const override { return errInterrupted().node(); }
  int sig() const { return sig_; }

 private:
  int sig_;
};

bool isEndSignal(int sig) { return sig == SIGTERM || sig == SIGHUP; }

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
    if (isEndSignal(sig)) {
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

// ---------------------------------------------------------------------------
// Delivery of SIGINT, SIGTERM and SIGHUP into a channel: the handler may only
// do async-signal-safe work, so it writes the signal's number as one byte into
// a pipe that a feeder thread turns into a channel send.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "internal/cli/core/interrupt.h"

namespace kelvo::cli::core {

namespace {

int signalPipeWrite = -1;
int signalPipeRead = -1;
// The channel notifyInterrupts made, fed from the pipe.
std::shared_ptr<Channel<int>>* processChannel = nullptr;
std::once_flag feeding;

void note(int sig) {
  char b = static_cast<char>(sig);
  // Non-blocking: a full pipe drops the signal instead of blocking the handler.
  (void)!::write(signalPipeWrite, &b, 1);
}

void onInterrupt(int sig) {
  int saved = errno;
  note(sig);
  errno = saved;
}

// SIGTERM and SIGHUP: only the first of them reaches the run; it and every
// later one get back the handling they had before (the entry point's removal
// of temporary files), so a second one ends the process as it always did.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP};
struct sigaction endBefore[2];
bool endCaught[2] = {false, false};
std::atomic<bool> endHandedBack{false};

int endIndex(int sig) { return sig == SIGTERM ? 0 : 1; }

void onEndSignal(int sig) {
  int saved = errno;
  ::sigaction(sig, &endBefore[endIndex(sig)], nullptr);
  if (endHandedBack.exchange(true)) {
    // Blocked while this runs: delivered to the earlier handling on return.
    ::raise(sig);
  } else {
    note(sig);
  }
  errno = saved;
}

// A signal inherited as ignored (nohup) stays ignored.
void catchEndSignals() {
  for (int sig : kEndSignals) {
    int i = endIndex(sig);
    if (::sigaction(sig, nullptr, &endBefore[i]) != 0 || endBefore[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    for (int other : kEndSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    endCaught[i] = ::sigaction(sig, &sa, nullptr) == 0;
  }
}

// Where another handler stands in front of ours (the terminal's raw mode),
// it is left alone: it passes the signal on to ours, which by then hands it
// back.
void handBackEndSignals() {
  endHandedBack = true;
  for (int sig : kEndSignals) {
    int i = endIndex(sig);
    struct sigaction now {};
    if (endCaught[i] && ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == onEndSignal) {
      ::sigaction(sig, &endBefore[i], nullptr);
    }
  }
}

// Until a watcher runs, a press is only noted in the pipe and the next one
// gets the default handling (SA_RESETHAND): a command that is not watching
// can then still be ended by a second Ctrl+C.
void handleInterrupts(bool once) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | (once ? SA_RESETHAND : 0);
  ::sigaction(SIGINT, &sa, nullptr);
}

bool isProcessChannel(const std::shared_ptr<Channel<int>>& ch) {
  return processChannel != nullptr && ch && *processChannel == ch;
}

}  // namespace

void pumpInterrupts(const std::shared_ptr<Channel<int>>& ch) {
  if (!isProcessChannel(ch)) return;
  char buf[64];
  while (true) {
    struct pollfd p {signalPipeRead, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return;
    ssize_t n = ::read(signalPipeRead, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) (void)ch->trySend(static_cast<unsigned char>(buf[i]));
  }
}

void feedInterrupts(const std::shared_ptr<Channel<int>>& ch) {
  if (!isProcessChannel(ch)) return;
  std::call_once(feeding, [ch] {
    // Detached: it lives as long as the process, blocked on the pipe.
    std::thread([ch, fd = signalPipeRead] {
      char buf[64];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) (void)ch->trySend(static_cast<unsigned char>(buf[i]));
      }
    }).detach();
    handleInterrupts(false);
  });
}

std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {nullptr, {}};
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  signalPipeWrite = p[1];
  signalPipeRead = p[0];
  auto ch = std::make_shared<Channel<int>>(1);
  // Never freed: the handler and the feeder outlive every owner.
  processChannel = new std::shared_ptr<Channel<int>>(ch);
  handleInterrupts(true);
  catchEndSignals();
  auto release = [] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    handBackEndSignals();
  };
  return {ch, release};
}

}  // namespace kelvo::cli::core
