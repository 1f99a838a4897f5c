// What the port forwarder takes from the system (system_posix.cpp,
// system_windows.cpp): listening and accepted sockets that no program it
// starts inherits, and the calls whose failures read differently.
#pragma once

#include <kelvo/sockets.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::stream::sys {

// A socket listening on address a (len bytes, of family); -1 with why, the
// system's words for the failure.
int listenOn(int family, const sockaddr* a, int len, std::string& why);

// The next connection to listener l, with Nagle's delay off; -1 when there
// is none, with again set when the listener is worth waiting for again (a
// connection that went before it was taken), else l failed (it was
// closed).
int acceptFrom(int l, bool& again);

// At most n bytes from socket s: their count, 0 at its end or on a failure.
std::size_t receiveSome(int s, char* to, std::size_t n);

// Every byte of data to socket s; false when it fails.
bool sendAll(int s, std::string_view data);

}  // namespace kelvo::stream::sys
