#include "internal/transport/system.h"

#include <kelvo/sockets.h>

#include "internal/base/win32.h"

namespace kelvo::transport::sys {

curl_socket_t openSocket(const curl_sockaddr& a) {
  return WSASocketW(a.family, a.socktype, a.protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Winsock's numbers, in the words the POSIX build gives the same failures.
std::string errorText(long e) {
  switch (e) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET:
    case WSAECONNABORTED: return "connection reset by peer";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAESHUTDOWN: return "broken pipe";
    default: return win32::phrase(static_cast<DWORD>(e));
  }
}

// libcurl with OpenSSL knows no bundle on Windows: the system's store of
// roots is the one to trust.
long systemAuthorities() { return CURLSSLOPT_NATIVE_CA; }

}  // namespace kelvo::transport::sys
