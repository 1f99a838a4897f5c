// Helpers of this library's copy threads: a wake-up pipe that ends a wait
// on a descriptor, so every copy thread can be joined.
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
  bool waitReadable(int fd) const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace kelvo::stream
