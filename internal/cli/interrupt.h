// The operating system's side of Ctrl+C for the entry point.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/channel.h"

namespace kelvo::cli {

// Asks the operating system to deliver SIGINT into a new channel of
// capacity 1 (a press that finds it full is dropped). The function returned
// restores the default handling, so the next press ends the process. Fails
// (returns a null channel) when the delivery cannot be set up.
std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts();

}  // namespace kelvo::cli
