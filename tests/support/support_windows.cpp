/*
 * Implements the test support on Windows. Scratch directories and their access lists go through
 * the Win32 API, and loopback listeners through Winsock, which the shared listener helper starts
 * on first use. A SilentListener either accepts connections on a background thread and never
 * answers them, or fills its own queue and accepts none; its destructor stops the thread before
 * closing any socket. Helpers that need a shell, /proc or FIFOs record a test failure and return
 * an empty or false result, so a test calling them fails with a reason.
 */
#include "tests/support/support.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <mutex>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/base/win32.h"
#include "tests/support/support_impl.h"

namespace kelvo::testsupport {

// Has no meaning as a call number here: waitUntilBlockedIn ignores its arguments on Windows.
const long kPollCall = 0;

const char* const kTempDirVariable = "TMP";

namespace {

// Runs once per process and is never paired with a cleanup, so sockets stay usable until the
// process ends.
void startSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Call it straight after the failing call, since a later Winsock call may replace the last error.
std::string socketError(std::string_view what) {
  return std::string(what) + ": " + win32::systemMessage(static_cast<DWORD>(WSAGetLastError()));
}

// A socket handle kept in the int the header's members hold: Windows gives
// handles that fit in 32 bits.
int asInt(SOCKET s) { return static_cast<int>(s); }
// A negative int is sign-extended, so -1 becomes INVALID_SOCKET again.
SOCKET asSocket(int fd) { return static_cast<SOCKET>(fd); }

// A loopback listener on a port of the system's choosing; its port in port.
SOCKET listenOnLoopback(int backlog, int& port) {
  // The zeroed address leaves the port 0, which asks the system to choose; getsockname then
  // overwrites it with the real one. A negative backlog binds without listening.
  startSockets();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog >= 0 && ::listen(s, backlog) != 0) || ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string why = socketError("silent listener");
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::runtime_error(why);
  }
  port = ntohs(a.sin_port);
  return s;
}

std::wstring sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return L"?";
  std::wstring out = s;
  LocalFree(s);
  return out;
}

std::wstring currentUser() {
  HANDLE token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD n = 0;
  // The first call only reports the size needed. The SID in the result points into buf, so it is
  // turned into text before buf goes.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  GetTokenInformation(token, TokenUser, buf.data(), n, &n);
  CloseHandle(token);
  return sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace

// The system account aside, which Windows lets in to everything and wine
// names in every list.
std::string privacyFault(const std::string& path) {
  // An empty result means the list is private: the current user is let in and nobody else but the
  // system account. dacl points into sd, which is therefore freed only after the loop.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(win32::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "no access list";
  }
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::string list = text != nullptr ? win32::narrow(text) : "?";
  LocalFree(text);
  std::string fault;
  bool owner = false;
  const std::wstring user = currentUser();
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    // Deny entries let nobody in and are passed over.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    std::wstring who = sidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    if (who == user) {
      owner = true;
    } else if (who != L"S-1-5-18") {
      // A later stranger replaces an earlier one; the full list appended at the end still shows
      // them all.
      fault = "lets in " + win32::narrow(who);
    }
  }
  LocalFree(sd);
  // A null list admits everyone, whereas a list with no entries admits no one and ends up in the
  // owner check below.
  if (dacl == nullptr) fault = "no access list: everyone is let in";
  if (fault.empty() && !owner) fault = "the owner is not let in";
  return fault.empty() ? "" : fault + " (" + list + ")";
}

std::string makeUniqueDir(const std::string& prefix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  // The bounds are inclusive: the array holds 62 characters and a terminating zero, so 63 - 2 = 61
  // is the last usable index.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  for (int tries = 0; tries < 100; ++tries) {
    std::string path = prefix + "-";
    for (int i = 0; i < 6; ++i) path += kLetters[pick(rng)];
    // Creating the directory is also the test for a free name, so two processes cannot both get
    // it. Only a name already taken is worth another try.
    if (CreateDirectoryW(win32::widen(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a directory " + prefix + "-XXXXXX: " + win32::systemMessage(GetLastError()));
}

ShellResult runShell(const std::string& command) {
  ADD_FAILURE() << "runShell needs /bin/sh, which Windows lacks: leave this test out there (cmake/windows.cmake): "
                << command;
  return {};
}

pid_t threadId() { return static_cast<pid_t>(GetCurrentThreadId()); }

bool waitUntilBlockedIn(pid_t, long, std::chrono::milliseconds) {
  ADD_FAILURE() << "waitUntilBlockedIn reads Linux's /proc: leave this test out on Windows (cmake/windows.cmake)";
  return false;
}

// The socket is bound but never listens, and is closed before the return, so the port is merely
// free at that moment. 0 means none could be had.
int freeLoopbackPort() {
  int port = 0;
  try {
    ::closesocket(listenOnLoopback(-1, port));
  } catch (const std::runtime_error&) {
    return 0;
  }
  return port;
}

bool makeFifo(const std::string&) {
  ADD_FAILURE() << "Windows has no FIFOs: leave this test out there (cmake/windows.cmake)";
  return false;
}

// Binary mode keeps line ends and Ctrl-Z bytes from being translated on the way through.
bool makePipe(int fds[2]) { return _pipe(fds, 64 << 10, _O_BINARY) == 0; }

bool listensOn(pid_t, int, std::chrono::milliseconds) {
  ADD_FAILURE() << "listensOn reads Linux's /proc: leave this test out on Windows (cmake/windows.cmake)";
  return false;
}

NobodyRun runTestAsNobody(const std::string& test) {
  NobodyRun r;
  r.output = "as nobody: Windows has no user nobody to run " + test + " as";
  return r;
}

// False tells the caller to carry on with the test body in this process.
bool rerunAsNobody() { return false; }

SilentListener::SilentListener(Mode mode) {
  // A backlog of 0 queues one connection: the filler's.
  fd_ = asInt(listenOnLoopback(mode == Mode::Holds ? 64 : 0, port_));
  if (mode == Mode::NeverAccepts) {
    SOCKET filler = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port_));
    if (filler == INVALID_SOCKET || ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(socketError("silent listener"));
    }
    // Kept open so that the filler goes on occupying the queue until the destructor.
    held_.push_back(asInt(filler));
    return;
  }
  taker_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Waits at most 50 ms at a time, so a stop request is noticed soon, and accepts only when a
      // connection is pending, so the thread does not hang in accept.
      WSAPOLLFD p{asSocket(fd_), POLLRDNORM, 0};
      if (::WSAPoll(&p, 1, 50) <= 0) continue;
      SOCKET c = ::accept(asSocket(fd_), nullptr, nullptr);
      if (c != INVALID_SOCKET) held_.push_back(asInt(c));
    }
  });
}

SilentListener::~SilentListener() {
  // The thread uses fd_ and adds to held_, so it must have ended before either is touched. With
  // NeverAccepts there is no thread to join.
  if (taker_.joinable()) {
    taker_.request_stop();
    taker_.join();
  }
  for (int c : held_) ::closesocket(asSocket(c));
  if (fd_ >= 0) ::closesocket(asSocket(fd_));
}

}  // namespace kelvo::testsupport
