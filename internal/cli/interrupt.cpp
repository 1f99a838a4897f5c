// Ctrl+C and the run context: the first press that no command has claimed
// cancels the run with the cause "interrupted" and hands the next press back
// to the operating system, so a second Ctrl+C ends the process at once.
#include <thread>

#include "internal/cli/app.h"

namespace kelvo::cli {

const Error& errInterrupted() {
  static const Error e = newError("interrupted");
  return e;
}

bool wasInterrupted(const kelvo::Context& ctx) {
  auto cause = ctx.cause();
  return cause && cause->is(errInterrupted());
}

bool interrupts::forward(int sig) {
  std::lock_guard lk(mu);
  if (!claimed) return false;
  // Never blocks: a claimant that does not read must not stall the watcher.
  (void)claimed->trySend(sig);
  return true;
}

std::pair<kelvo::Context, std::function<void()>> App::interruptible(const kelvo::Context& parent) {
  auto [ctx, cancel] = withCancelCause(parent);
  {
    std::lock_guard lk(runCtxMu_);
    runCtx = ctx;
  }
  if (!Interrupts) {
    return {ctx, [cancel] { cancel(canceledError()); }};
  }
  // Owns the watcher: ending it closes "done" and waits, also when a stop
  // function is dropped without being called.
  struct watcherTask {
    kelvo::CancelFunc closeDone;
    std::thread thread;
    ~watcherTask() { end(); }
    void end() {
      closeDone();
      if (thread.joinable()) thread.join();
    }
  };
  auto [doneCtx, closeDone] = withCancel(kelvo::Context::background());
  auto source = Interrupts;
  auto slot = ints;
  auto release = ReleaseInterrupts;
  auto watcher = std::make_shared<watcherTask>();
  watcher->closeDone = closeDone;
  watcher->thread = std::thread([source, slot, release, cancel, doneCtx] {
    while (true) {
      std::optional<int> sig = source->recv(doneCtx);
      if (!sig) return;  // stopped, or the source was closed
      if (slot->forward(*sig)) continue;
      cancel(errInterrupted());
      if (release) release();
      return;
    }
  });
  auto stop = [watcher, cancel] {
    watcher->end();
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

}  // namespace kelvo::cli

// ---------------------------------------------------------------------------
// Delivery of SIGINT into a channel: the handler may only do async-signal-safe
// work, so it writes one byte into a pipe that a feeder thread turns into a
// channel send.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "internal/cli/interrupt.h"

namespace kelvo::cli {

namespace {

int signalPipeWrite = -1;

void onInterrupt(int) {
  int saved = errno;
  char b = 1;
  // Non-blocking: a full pipe drops the press instead of blocking the handler.
  (void)!::write(signalPipeWrite, &b, 1);
  errno = saved;
}

}  // namespace

std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {nullptr, {}};
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  signalPipeWrite = p[1];
  auto ch = std::make_shared<Channel<int>>(1);
  // Detached: it lives as long as the process, blocked on the pipe.
  std::thread([ch, fd = p[0]] {
    char buf[64];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) (void)ch->trySend(SIGINT);
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  auto release = [] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
  };
  return {ch, release};
}

}  // namespace kelvo::cli
