// The emulator's Events: each phase that an object of a project takes in
// the store (a Job, Sandbox, Workspace, Process, ...) is recorded as an Event
// about it, in its project: involvedObject names the object (kind, name,
// namespace, uid), the reason is the phase, the type Warning for a failure
// and Normal otherwise, and firstTime and lastTime are the emulator's
// clock. So `kelvo events` and the events section of `kelvo describe` show
// what the emulator ran.
#pragma once

namespace kelvo::emulator {

class Server;

// Records the Events of s from now on (once).
void installEvents(Server& s);

}  // namespace kelvo::emulator
