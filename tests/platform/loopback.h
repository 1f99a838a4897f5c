// Plain TCP sockets on the loopback address for the tests' own servers and
// clients beside the emulator.
#pragma once

namespace kelvo::emulator {

// A listening socket on 127.0.0.1 with a free port (stored in port); -1 on
// failure.
int listenLoopback(int& port);
// A socket connected to 127.0.0.1:port; -1 when nothing accepts there.
int connectLoopback(int port);
// A port that was free a moment ago.
int freeLoopbackPort();

}  // namespace kelvo::emulator
