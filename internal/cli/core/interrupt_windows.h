// What interrupt_windows.cpp does with each of the console's events, apart
// from the handler the system calls, so that its tests can hand it events
// (a program cannot send itself Ctrl+C under wine).
#pragma once

namespace kelvo::cli::core::detail {

// What the handler does after an event reached the channel, or did not.
enum class consoleOutcome {
  passed,   // left to the next handler, in the end the system's (which ends the process)
  handled,  // taken: the process goes on
  held,     // taken, and the handler must not return: the system ends the process as soon as it does
};

// Ctrl+C as SIGINT, Ctrl+Break, logging off and shutting down as SIGTERM,
// closing the console as SIGHUP (1), into the channel of notifyInterrupts,
// by the rules of interrupt.h; passed when there is no such channel.
consoleOutcome consoleEvent(unsigned long event);

}  // namespace kelvo::cli::core::detail
