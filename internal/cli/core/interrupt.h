// The operating system's side of Ctrl+C for the entry point.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/channel.h"

namespace kelvo::cli::core {

// Asks the operating system to deliver SIGINT into a new channel of
// capacity 1 (a press that finds it full is dropped). The function returned
// restores the default handling, so the next press ends the process. Fails
// (returns a null channel) when the delivery cannot be set up.
// No thread is started here: the presses reach the channel once a run's
// watcher asks for them (feedInterrupts), and until then the first press is
// kept for it and the next one ends the process.
// The first SIGTERM or SIGHUP reaches the channel too, by its number (unless
// the process inherited it as ignored); after it, and once the function
// returned is called, both have the handling from before this call again, so
// the next one ends the process.
std::pair<std::shared_ptr<Channel<int>>, std::function<void()>> notifyInterrupts();

// For the run's watcher; both do nothing for any channel but the one of
// notifyInterrupts. pumpInterrupts moves the presses noted so far into it
// without waiting; feedInterrupts starts delivering every press (once per
// process).
void pumpInterrupts(const std::shared_ptr<Channel<int>>& ch);
void feedInterrupts(const std::shared_ptr<Channel<int>>& ch);

}  // namespace kelvo::cli::core
