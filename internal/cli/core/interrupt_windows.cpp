// Delivery of the console's events into a channel. The system calls a
// console handler on a thread of its own, where it may lock and send, so
// the handler sends into the channel itself. The events stand for the
// signals of POSIX systems: Ctrl+C for SIGINT; Ctrl+Break, the stop another
// program sends a console's process group, and logging off or shutting
// down for SIGTERM; closing the console, which takes the terminal away, for
// SIGHUP.
#include <windows.h>

#include <csignal>
#include <mutex>

#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/interrupt_impl.h"
#include "internal/cli/core/interrupt_windows.h"

namespace kelvo::cli::core {

namespace {

// SIGHUP's number on POSIX systems; the C library here has none.
constexpr int kHangup = 1;

}  // namespace

bool detail::isEndSignal(int sig) { return sig == SIGTERM || sig == kHangup; }

const char* detail::endSignalWord(int sig) { return sig == kHangup ? "hangup" : "terminated"; }

namespace {

std::mutex mu;
// The channel of the last notifyInterrupts.
std::shared_ptr<Channel<int>> processChannel;
// Until a watcher runs (once), a press is kept in the channel and the next
// one gets the system's handling (taken): a command that is not watching
// can then still be ended by a second Ctrl+C. Once the watcher asked for
// them (fed), every press goes to the channel; after the release, none does.
enum class presses { once, taken, fed, released } pressing = presses::released;
// Only the first of the ending events reaches the run; later ones, and
// every one after the release, get the system's handling.
bool endHandedBack = true;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (detail::consoleEvent(event)) {
    case detail::consoleOutcome::handled:
      return TRUE;
    case detail::consoleOutcome::held:
      // The system ends the process when this returns (or after its grace
      // period, five seconds for a closed console); until then the run ends
      // on its own, its clean-ups done, and the process's exit ends this
      // thread.
      Sleep(INFINITE);
      return TRUE;
    case detail::consoleOutcome::passed:
      break;
  }
  return FALSE;
}

bool isProcessChannel(const std::shared_ptr<Channel<int>>& ch) { return processChannel && ch == processChannel; }

}  // namespace

detail::consoleOutcome detail::consoleEvent(unsigned long event) {
  std::lock_guard lk(mu);
  if (!processChannel) return consoleOutcome::passed;
  switch (event) {
    case CTRL_C_EVENT:
      if (pressing == presses::taken || pressing == presses::released) return consoleOutcome::passed;
      // A press that finds the channel full is dropped.
      (void)processChannel->trySend(SIGINT);
      if (pressing == presses::once) pressing = presses::taken;
      return consoleOutcome::handled;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (endHandedBack) return consoleOutcome::passed;
      endHandedBack = true;
      (void)processChannel->trySend(event == CTRL_CLOSE_EVENT ? kHangup : SIGTERM);
      // The system ends the process once the handler of the others returns.
      return event == CTRL_BREAK_EVENT ? consoleOutcome::handled : consoleOutcome::held;
    default:
      return consoleOutcome::passed;
  }
}

// Every press is in the channel as soon as it happened.
void pumpInterrupts(const std::shared_ptr<Channel<int>>&) {}

void feedInterrupts(const std::shared_ptr<Channel<int>>& ch) {
  std::lock_guard lk(mu);
  if (isProcessChannel(ch) && pressing != presses::released) pressing = presses::fed;
}

// A process started with Ctrl+C ignored (in a new process group) is never
// told of it, so an ignored interrupt stays ignored.
std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts() {
  // The handler stays for the process; what it does follows the state.
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
  if (!installed) return {nullptr, {}};
  auto ch = std::make_shared<Channel<int>>(1);
  {
    std::lock_guard lk(mu);
    processChannel = ch;
    pressing = presses::once;
    endHandedBack = false;
  }
  auto release = [] {
    std::lock_guard lk(mu);
    pressing = presses::released;
    endHandedBack = true;
  };
  return {ch, release};
}

}  // namespace kelvo::cli::core
