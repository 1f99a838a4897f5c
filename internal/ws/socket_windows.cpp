/*
 * Does the socket's work with Winsock: recv, WSASend and WSAPoll, with a self-connected UDP socket
 * to interrupt a wait. That one wake socket serves both wake and shutdownReceive, and the atomic
 * flags tell them apart: wait returns kWoken only if woken_ is set, else kReady, and receive turns
 * an empty socket into the end once receiveShut_ is set. Each flag is therefore set before the
 * datagram is sent.
 */
#include "internal/ws/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "internal/base/win32.h"

namespace kelvo::ws::detail {

namespace {

// Socket handles fit the int the Channel keeps them in.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

std::string socketError(int err) { return win32::systemMessage(static_cast<DWORD>(err)); }

// Call it straight after the failed call, before another Winsock call can replace the thread's
// last error.
SocketIO::Outcome failedOrWouldBlock() {
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {SocketIO::Outcome::kWouldBlock, 0, {}};
  return {SocketIO::Outcome::kFailed, 0, socketError(err)};
}

}  // namespace

bool socketsLeaveAsio() { return false; }

int loopbackWakeSocket() {
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // The port is left 0, so bind picks a free one and getsockname writes it back into a; connect
  // then aims the socket at its own address. The three calls must keep this order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

void pokeWakeSocket(int wake) {
  char one = 1;
  if (wake >= 0) ::send(sock(wake), &one, 1, 0);
}

SocketIO::SocketIO(int fd, bool owned) : fd_(fd), owned_(owned) {
  u_long nonBlocking = 1;
  ::ioctlsocket(sock(fd_), FIONBIO, &nonBlocking);
  wake_ = loopbackWakeSocket();
}

SocketIO::~SocketIO() {
  if (wake_ >= 0) ::closesocket(sock(wake_));
  if (owned_) ::closesocket(sock(fd_));
}

bool SocketIO::canWake() const { return wake_ >= 0; }

SocketIO::Outcome SocketIO::receive(char* to, std::size_t n) {
  // recv takes an int length, so a larger buffer is filled at most INT_MAX bytes at a time.
  int r = ::recv(sock(fd_), to, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
  if (r > 0) return {Outcome::kMoved, static_cast<std::size_t>(r), {}};
  if (r == 0) return {Outcome::kEnd, 0, {}};
  int err = WSAGetLastError();
  if (err == WSAECONNRESET || err == WSAECONNABORTED) return {Outcome::kEnd, 0, {}};
  // Bytes still queued are returned above first; only when none are left does a shut receive
  // become the end.
  if (err == WSAEWOULDBLOCK && receiveShut_) return {Outcome::kEnd, 0, {}};
  return failedOrWouldBlock();
}

SocketIO::Outcome SocketIO::send(std::span<const std::string_view> pieces, std::size_t skip) {
  constexpr std::size_t kMax = 8;
  WSABUF bufs[kMax];
  DWORD count = 0;
  // At most eight pieces go in one call, and skip shortens only the first: sizes 10 and 100 with
  // skip 4 give buffers of 6 and 100 bytes.
  for (std::size_t i = 0; i < pieces.size() && count < kMax; ++i) {
    std::size_t off = i == 0 ? skip : 0;
    bufs[count++] = {static_cast<ULONG>(pieces[i].size() - off), const_cast<char*>(pieces[i].data()) + off};
  }
  DWORD sent = 0;
  // With no overlapped structure the call finishes before returning, so sent holds the count,
  // which may be less than the pieces' total.
  if (WSASend(sock(fd_), bufs, count, &sent, 0, nullptr, nullptr) == 0) return {Outcome::kMoved, sent, {}};
  return failedOrWouldBlock();
}

std::size_t SocketIO::queued() const {
  u_long queued = 0;
  // A failed query reads as 0, the same as an empty queue.
  if (::ioctlsocket(sock(fd_), FIONREAD, &queued) == 0) return queued;
  return 0;
}

SocketIO::Wait SocketIO::wait(bool writable, std::string& why) {
  for (;;) {
    WSAPOLLFD p[2] = {{sock(fd_), static_cast<SHORT>(writable ? POLLWRNORM : POLLRDNORM), 0},
                      {wake_ >= 0 ? sock(wake_) : INVALID_SOCKET, POLLRDNORM, 0}};
    // Without a wake socket only the first entry is passed, and the wait lasts until the socket
    // itself has an event.
    int n = WSAPoll(p, wake_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      why = socketError(WSAGetLastError());
      return Wait::kFailed;
    }
    if (wake_ >= 0 && p[1].revents != 0) {
      // woken_ is tested first, so an abort after a receive shutdown still gives kWoken.
      if (woken_) return Wait::kWoken;
      // Receiving was shut down: the receive that follows ends it.
      return Wait::kReady;
    }
    if (n > 0) return Wait::kReady;
  }
}

void SocketIO::wake() {
  // Set before the datagram goes out: a wait that saw the datagram first would return kReady.
  woken_ = true;
  pokeWakeSocket(wake_);
}

// A receive would get the system's refusal, and the bytes that came before
// would reset the connection: the wait of the receiving side ends instead,
// and once what came before is received, the receive ends.
void SocketIO::shutdownReceive() {
  receiveShut_ = true;
  // With no wake socket to end a wait, the system's own shutdown is used.
  if (wake_ >= 0) {
    pokeWakeSocket(wake_);
  } else {
    ::shutdown(sock(fd_), SD_RECEIVE);
  }
}
void SocketIO::shutdownSend() { ::shutdown(sock(fd_), SD_SEND); }
void SocketIO::shutdownBoth() { ::shutdown(sock(fd_), SD_BOTH); }

}  // namespace kelvo::ws::detail
