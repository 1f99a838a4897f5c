// The emulator's GPU catalogue: a few Offerings of this machine ("local-cpu",
// "local-l4", "local-a100", "local-h100", and an interruptible
// "local-l4-spot"), all of region class "us", with the accelerator, count,
// region class and interruptibility that `kelvo get gpus` filters on and
// the prices it shows.
// The lifecycles place their Attempts on these names.
#pragma once

namespace kelvo::emulator {

class Server;

// Puts the catalogue into the store of s (once).
void installOfferings(Server& s);

}  // namespace kelvo::emulator
