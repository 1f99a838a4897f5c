// The system's calls on the socket under a Channel (channel.cpp), in
// socket_posix.cpp and socket_windows.cpp: non-blocking receives and
// gathered sends, and a wait for the socket that a wake-up ends at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::ws::detail {

// Whether a socket can leave Asio's reactor (released) to be the
// Channel's. Windows cannot take a socket out of its completion port: the
// Asio socket keeps it and closes it, and the Channel's calls, made without
// the port, never reach the loop.
bool socketsLeaveAsio();

// Windows only (socket_windows.cpp): WSAPoll waits on sockets alone, so a
// wake-up is a UDP socket on the loopback address connected to itself,
// readable once pokeWakeSocket has sent it a datagram (and from then on, as
// it is never read); -1 when the system refuses one. The stream pumps'
// stop (internal/stream/pump_windows.cpp) is one too.
int loopbackWakeSocket();
void pokeWakeSocket(int wake);

class SocketIO {
 public:
  // What a receive or a send did: moved n bytes, would have had to wait,
  // met the connection's end (a receive), or failed with the system's text.
  struct Outcome {
    enum Kind { kMoved, kWouldBlock, kEnd, kFailed } kind = kFailed;
    std::size_t n = 0;
    std::string why;
  };
  enum class Wait { kReady, kWoken, kFailed };

  // fd made non-blocking, and the wake-up (none when the system refuses
  // one). The socket is closed with the object when owned.
  SocketIO(int fd, bool owned);
  ~SocketIO();
  SocketIO(const SocketIO&) = delete;
  SocketIO& operator=(const SocketIO&) = delete;

  bool canWake() const;
  Outcome receive(char* to, std::size_t n);
  // What the system takes now of the pieces, the first one from skip on.
  Outcome send(std::span<const std::string_view> pieces, std::size_t skip);
  // The bytes received by the system and not yet by us.
  std::size_t queued() const;
  // Until the socket can be read (or written), or the wake-up comes; why
  // on a failure.
  Wait wait(bool writable, std::string& why);
  // Ends every wait, now and from now on.
  void wake();
  // No more receiving: a receive gets what came before and then the end.
  void shutdownReceive();
  void shutdownSend();
  void shutdownBoth();

 private:
  int fd_;
  bool owned_;
  int wake_ = -1;
  // Where the system's own shutdown of receiving would drop what came
  // before (Windows resets the connection), the object ends receiving
  // itself: woken for an abort, receiving shut down.
  std::atomic<bool> woken_{false}, receiveShut_{false};
};

}  // namespace kelvo::ws::detail
