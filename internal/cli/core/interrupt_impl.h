// What the run's watcher (interrupt.cpp) takes from the system's delivery
// of signals (interrupt_posix.cpp, interrupt_windows.cpp).
#pragma once

namespace kelvo::cli::core::detail {

// The signals that end the run whether or not a command claims Ctrl+C:
// SIGTERM and SIGHUP (on Windows the console's Ctrl+Break, logging off and
// shutting down, and its closing; interrupt_windows.cpp).
bool isEndSignal(int sig);

// The cause's word for such a signal: "hangup" for SIGHUP, else
// "terminated".
const char* endSignalWord(int sig);

}  // namespace kelvo::cli::core::detail
