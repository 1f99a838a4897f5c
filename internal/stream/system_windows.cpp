/*
 * The same calls over Winsock, whose SOCKET handles are carried through the interface as int and
 * widened again by sock() before use. Errors come from WSAGetLastError(), read before any further
 * socket call can replace them.
 */
#include "internal/stream/system.h"

#include <climits>

#include "internal/base/win32.h"

namespace kelvo::stream::sys {

namespace {

// Going through unsigned fills the upper half with zeros: 0x80000004, negative as an int, comes
// back as 0x80000004 and not sign-extended.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

}  // namespace

// Without SO_REUSEADDR, which on Windows would let another socket take the
// port while we listen on it.
int listenOn(int family, const sockaddr* a, int len, std::string& why) {
  kelvo::sockets::start();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET || ::bind(s, a, len) != 0 || ::listen(s, 128) != 0) {
    why = win32::systemMessage(static_cast<DWORD>(WSAGetLastError()));
    if (s != INVALID_SOCKET) ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

int acceptFrom(int l, bool& again) {
  SOCKET c = ::accept(sock(l), nullptr, nullptr);
  if (c == INVALID_SOCKET) {
    int e = WSAGetLastError();
    again = e == WSAECONNRESET || e == WSAEINTR || e == WSAEWOULDBLOCK;
    return -1;
  }
  // accept() takes no flags, so inheritance is turned off in a second step.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  BOOL nodelay = TRUE;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  return static_cast<int>(c);
}

std::size_t receiveSome(int s, char* to, std::size_t n) {
  int r = ::recv(sock(s), to, static_cast<int>(n > INT_MAX ? INT_MAX : n), 0);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

bool sendAll(int s, std::string_view data) {
  while (!data.empty()) {
    // The length is an int, so longer data goes in pieces: 3 GiB needs at least two rounds.
    int n = ::send(sock(s), data.data(), static_cast<int>(data.size() > INT_MAX ? INT_MAX : data.size()), 0);
    if (n == SOCKET_ERROR) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace kelvo::stream::sys
