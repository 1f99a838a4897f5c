#include "internal/stream/pump.h"

#include <kelvo/sockets.h>

#include <windows.h>
#include <io.h>

#include "internal/ws/socket.h"

namespace kelvo::stream {

namespace {

// Socket handles fit the int the header keeps them in.
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// A console or a pipe cannot be waited for together with the wake-up
// socket: they are looked at again this often until they have input or
// the stop comes.
constexpr DWORD kLookAgainMs = 25;

// A character the console's reader gets: a key pressed with one, or in
// line editing only the Enter that ends the line.
bool givesInput(const INPUT_RECORD& r, bool lineEditing) {
  if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown || r.Event.KeyEvent.uChar.UnicodeChar == 0) return false;
  return !lineEditing || r.Event.KeyEvent.uChar.UnicodeChar == L'\r';
}

enum class Console { kInput, kNone, kNotYet };

// Whether the console's reader would return now. The events before the
// first that gives input (a focus change, a mouse move, a key let go) are
// no bytes for it: they are taken off, so the handle is signalled only by
// what is left.
Console consoleInput(HANDLE h, DWORD mode) {
  const bool lineEditing = (mode & ENABLE_LINE_INPUT) != 0;
  INPUT_RECORD records[64];
  DWORD n = 0;
  if (!PeekConsoleInputW(h, records, 64, &n)) return Console::kInput;  // the read reports the fault
  DWORD leading = 0;
  while (leading < n && !givesInput(records[leading], false)) ++leading;
  if (leading == n) {
    if (n > 0) ReadConsoleInputW(h, records, n, &n);
    return Console::kNone;
  }
  if (leading > 0 && !lineEditing) {
    ReadConsoleInputW(h, records, leading, &leading);
    return Console::kInput;
  }
  for (DWORD i = leading; i < n; ++i) {
    if (givesInput(records[i], lineEditing)) return Console::kInput;
  }
  return Console::kNotYet;
}

}  // namespace

// fds_[0] is the loopback wake-up socket of the WebSocket channel: stop
// makes it readable for good.
StopPipe::StopPipe() {
  kelvo::sockets::start();
  fds_[0] = ws::detail::loopbackWakeSocket();
}

StopPipe::~StopPipe() {
  if (fds_[0] >= 0) ::closesocket(sock(fds_[0]));
}

void StopPipe::stop() { ws::detail::pokeWakeSocket(fds_[0]); }

bool StopPipe::stopped() const {
  if (fds_[0] < 0) return false;
  WSAPOLLFD p{sock(fds_[0]), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) == 1;
}

bool StopPipe::waitSocket(int s) const {
  for (;;) {
    WSAPOLLFD p[2] = {{sock(s), POLLRDNORM, 0}, {fds_[0] >= 0 ? sock(fds_[0]) : INVALID_SOCKET, POLLRDNORM, 0}};
    int n = WSAPoll(p, fds_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) return true;  // the receive that follows reports the fault
    if (fds_[0] >= 0 && p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

bool StopPipe::waitReadable(int fd) const {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return true;  // the read reports the fault
  const DWORD type = GetFileType(h);
  DWORD mode = 0;
  const bool console = type == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
  if (type != FILE_TYPE_PIPE && !console) return !stopped();  // a file, the null device: never waits
  for (;;) {
    if (stopped()) return false;
    if (console) {
      if (WaitForSingleObject(h, kLookAgainMs) == WAIT_OBJECT_0) {
        Console c = consoleInput(h, mode);
        if (c == Console::kInput) return true;
        if (c == Console::kNotYet) Sleep(kLookAgainMs);
      }
      continue;
    }
    DWORD avail = 0;
    // A pipe whose writers are gone is at its end, which the read returns.
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) || avail > 0) return true;
    Sleep(kLookAgainMs);
  }
}

}  // namespace kelvo::stream
