// What proc.cpp takes from the system's implementation (proc_posix.cpp,
// proc_windows.cpp).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/proc/proc.h"

namespace kelvo::proc::detail {

// The words of "signal: WORDS" for sig ("killed", "segmentation fault").
std::string signalName(int sig);

// startDetached's refusal of a stream that would need a pipe.
Status checkDetachable(const Options& opts);

}  // namespace kelvo::proc::detail
