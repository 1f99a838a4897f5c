// The system's sockets and their addresses: Winsock, which names the calls
// of the BSD socket API as POSIX systems do, and under kelvo::sockets the
// few whose names or flags differ (as include_posix/kelvo/sockets.h).
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kelvo::sockets {

// Winsock 2.2, started once per process.
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
// Windows has no SIGPIPE: a write to a peer that hung up fails.
inline void ignoreBrokenPipe() {}
inline int close(SOCKET s) { return ::closesocket(s); }
inline int poll(pollfd* fds, unsigned long n, int timeoutMs) { return ::WSAPoll(fds, n, timeoutMs); }
inline constexpr int kSendFlags = 0;
inline constexpr int kShutBoth = SD_BOTH;

}  // namespace kelvo::sockets
