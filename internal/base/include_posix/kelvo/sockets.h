// The system's sockets and their addresses: the BSD socket API, and under
// kelvo::sockets the few calls whose names or flags differ on Windows
// (include_windows/kelvo/sockets.h gives the same names there).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvo::sockets {

// Makes sockets usable in this process (Winsock's start on Windows).
inline void start() {}
// The process lives on when a peer hangs up while it writes.
inline void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }
inline int close(int s) { return ::close(s); }
inline int poll(pollfd* fds, unsigned long n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
// send's flags: no SIGPIPE for a peer that hung up.
inline constexpr int kSendFlags = MSG_NOSIGNAL;
// shutdown of both directions.
inline constexpr int kShutBoth = SHUT_RDWR;

}  // namespace kelvo::sockets
