/*
 * Supplies the POSIX side of the socket, error-text and certificate-authority functions.
 */
#include "internal/transport/system.h"

#include <kelvo/sockets.h>

#include <cerrno>
#include <cstring>

namespace kelvo::transport::sys {

// Setting close-on-exec in the socket call itself leaves no moment in which another thread could
// fork and exec with the descriptor still inheritable.
curl_socket_t openSocket(const curl_sockaddr& a) { return socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol); }

std::string errorText(long e) {
  switch (e) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ETIMEDOUT: return "connection timed out";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EPIPE: return "broken pipe";
    default: return std::strerror(static_cast<int>(e));
  }
}

long systemAuthorities() { return 0; }

}  // namespace kelvo::transport::sys
