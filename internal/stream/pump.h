// Helpers of this library's copy threads: a wake-up pipe that ends a wait
// on a descriptor, so every copy thread can be joined. On Windows it is a
// loopback socket that sends to itself (pump_windows.cpp).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace kelvo::stream {

class StopPipe {
 public:
  StopPipe();
  ~StopPipe();
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  // Wakes every waitReadable from now on.
  void stop();
  bool stopped() const;
  // Waits until fd is readable (or at its end); false once stop was called.
  // On Windows fd is a descriptor of the C library (a console, a pipe or a
  // file), and a console's input counts once a key gives a character (a
  // whole line where the console edits lines).
  bool waitReadable(int fd) const;
  // As waitReadable, for a socket (a listener is readable with a
  // connection to accept).
  bool waitSocket(int s) const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kelvo::stream
