// The life of the emulator's Sandboxes and Workspaces, on its clock. One
// created without a phase (through the API, or put by a test without
// status.phase) moves Pending, Starting, Running, one phase a step; while it
// runs it has an Attempt (labelled with its kind and name, placed on an
// offering) and the condition Ready. spec.state Stopped takes it through
// Stopping to Stopped, where its Attempt ends; Running again through
// Starting to a new Attempt. One created with spec.state Stopped goes from
// Pending straight to Stopped. Objects put with a phase are left as they
// are.
#pragma once

#include <chrono>

namespace kelvo::emulator {

class Server;

struct LifecycleOptions {
  // The time of one phase on the emulator's clock.
  std::chrono::milliseconds step{200};
};

// Starts the lives on s (once; the options of the first call hold).
void installLifecycles(Server& s, const LifecycleOptions& options = {});

}  // namespace kelvo::emulator
