// The local terminal while a remote process has it: raw mode for the length
// of a stream with the settings before restored on every way out, the
// window size, and its changes as they come (SIGWINCH). On Windows the
// terminal is the console, through its modes and its screen buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace kelvo::term {

// True when fd is a terminal (tcgetattr succeeds on it; on Windows the
// console-mode query, GetConsoleMode, on its handle).
bool isTerminal(int fd);

struct Size {
  std::uint16_t width = 0;   // columns
  std::uint16_t height = 0;  // rows
  bool operator==(const Size&) const = default;
};

// The window size of the terminal on fd (on Windows the window of its screen
// buffer, the console's own for an input handle). Error: "get terminal size:
// REASON".
Result<Size> getSize(int fd);

// Raw mode on one terminal (as cfmakeraw, which is Go's term.MakeRaw) for
// the object's life. The settings before come back when it is destroyed or
// restore() is called, and also when SIGTERM, SIGHUP or SIGQUIT arrives
// meanwhile: the handler restores them and then lets the signal do what it
// did before raw mode (a signal that was ignored stays ignored). One at a
// time per process. On Windows raw mode is the input's console mode without
// echo, line editing and Ctrl+C's event, with keys as virtual terminal
// sequences, and the output's (when standard output is a console) with
// those sequences read and no new line added; Ctrl+Break, closing the
// console, logging off and shutting down restore them as the signals do.
class RawMode {
 public:
  // Error: "make terminal raw: REASON" (fd is no terminal, or one is raw
  // already).
  static Result<std::unique_ptr<RawMode>> enable(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // Puts the settings back now; later calls do nothing.
  void restore();

 private:
  explicit RawMode(int fd) : fd_(fd) {}
  int fd_;
  bool restored_ = false;
};

// The sizes of a terminal: the current one first, then each change that a
// SIGWINCH brings. One at a time per process; SIGWINCH's handling before
// comes back when it goes. Windows tells of a change only among the
// console's input events, which are the reader's: there the size is read
// again every quarter of a second.
class SizeMonitor {
 public:
  // Error: the signal pipe cannot be made.
  static Result<std::unique_ptr<SizeMonitor>> start(int fd);
  ~SizeMonitor();
  SizeMonitor(const SizeMonitor&) = delete;
  SizeMonitor& operator=(const SizeMonitor&) = delete;
  // The next size, waiting for a change; nullopt once stopped (or when the
  // size cannot be read).
  std::optional<Size> next();
  // Ends the monitor: a waiting next() and every later one return nullopt.
  void stop();

 private:
  explicit SizeMonitor(int fd) : fd_(fd) {}
  // Until the size may have changed (per system); false once stopped.
  bool awaitChange();
  int fd_;
  int stop_[2] = {-1, -1};
  bool first_ = true;
  std::optional<Size> last_;
};

}  // namespace kelvo::term
