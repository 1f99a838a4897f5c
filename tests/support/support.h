// What tests of every package need: scratch directories and commands run
// through the shell (peers such as kubectl, tar or a shell under test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/io.h"

namespace kelvo::testsupport {

// A fresh directory (mode 0700) below the temporary directory the process
// started with (whatever a test sets TMPDIR to later), removed with all it
// holds when the object goes, also where a test left directories without
// permissions.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel below the directory.
  std::string operator/(std::string_view rel) const;
  // Writes content to rel below the directory (parent directories made)
  // with the given mode, and returns its path.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

struct ShellResult {
  int status = -1;  // the exit status; -1 when the shell could not run or was killed
  std::string out;  // standard output (add 2>&1 to the command for both)
};

// Runs a command line through /bin/sh and collects its standard output.
// POSIX systems only: on Windows the call fails the test, which is left out
// there (cmake/windows.cmake).
ShellResult runShell(const std::string& command);

// Empty when path is private to its owner: mode 0600 for a file and 0700
// for a directory; on Windows an access list that lets in its owner and
// nobody else. Otherwise what is wrong ("mode 0644", "lets in S-1-1-0 (...)").
std::string privacyFault(const std::string& path);
// s written n times over (long input from a short piece).
std::string repeat(std::string_view s, int n);

// n bytes of a pseudo-random sequence fixed by seed (incompressible test data).
std::string randomData(std::size_t n, unsigned seed);

// The whole content of the file at path; empty when it cannot be read.
std::string slurp(const std::string& path);

// word quoted for /bin/sh, whatever it holds.
std::string shellQuote(std::string_view word);

// A Writer that keeps what it is given, so that a test waits for the text
// it needs instead of pausing.
class WatchedWriter final : public Writer {
 public:
  Status write(std::string_view data) override;
  std::string str() const;
  // Waits until pred holds for the text written so far; false when the
  // limit passes first.
  bool waitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// How much slower than a quiet machine this build's tests may run: the
// KELVO_TIME_FACTOR that CTest passes (3 for the sanitized build, more where
// the build was configured so), at least 1. Every real-time limit a test
// sets goes through scaled().
double timeFactor();
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(limit).count() * timeFactor()));
}

// Polls ready() until it holds, at most scaled(limit); true when it does.
// For states no one signals (a count on a server, a file appearing).
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The calling thread's id, for waitUntilBlockedIn in another thread.
pid_t threadId();

// Blocks until thread tid of this process sleeps in the system call
// `syscall` (SYS_poll, SYS_futex...), at most scaled(limit); true when it
// does. Lets a test act once the code under test waits, e.g. cancel a read
// only when it blocks, instead of sleeping and hoping. Linux only (it reads
// /proc): on Windows the call fails the test.
bool waitUntilBlockedIn(pid_t tid, long syscall, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The call poll(2) makes: poll where the kernel has it, else ppoll.
extern const long kPollCall;

// A loopback TCP port nothing listens on as the call returns. Another
// process may take it before the caller's server binds it: start the server
// and check it with listensOn, and try another port when that fails.
int freeLoopbackPort();

// Waits until process pid listens on TCP port of this machine, at most
// scaled(limit); false when the process ends first or the time passes. A
// server that lost its port to another process fails it, where a connection
// to the port would reach that other process. Linux only, as
// waitUntilBlockedIn.
bool listensOn(pid_t pid, int port, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A pipe as two descriptors of the C library (binary on Windows): fds[0]
// reads what fds[1] writes. True when it was made.
bool makePipe(int fds[2]);

// Makes a FIFO at path with mode 0644; true when it was made. Windows has
// none: there the call fails the test.
bool makeFifo(const std::string& path);

// The environment variable that moves tempDir() elsewhere: TMPDIR, on
// Windows TMP.
extern const char* const kTempDirVariable;

// Root passes every permission check (CAP_DAC_OVERRIDE), so a test of what
// an unreadable or read-only file does proves nothing as root, and CI runs
// as root. Where the process runs as root, rerunAsNobody runs the current
// test again in a child of this test program that drops to the user nobody
// (65534) before anything runs, with a scratch directory of nobody's as
// TMPDIR, TEST_TMPDIR and HOME, and reports the child's failure or skip
// here; it returns true, and the test returns. Elsewhere (Windows too) it
// returns false and the test goes on as it is. The test's fixture is set up and torn down
// in both processes.
bool rerunAsNobody();

// What running test SUITE.NAME of this program as nobody gave, as above (a
// disabled test too); for rerunAsNobody and its own tests.
struct NobodyRun {
  bool passed = false;
  bool skipped = false;
  std::string output;  // the child's standard output and error
};
NobodyRun runTestAsNobody(const std::string& test);

// True when KELVO_REQUIRE_PEERS is set (as .ci/run sets it): a peer that
// scripts/setup installs is then expected on the machine, and its absence
// fails the test that needs it instead of skipping it.
bool peersRequired();

// A TCP listener on the loopback that never answers: a hostile server for
// the clients' time limits. With Holds it takes every connection and keeps
// it open without reading or writing; with NeverAccepts it takes none, its
// queue kept full by a connection of its own, so that a client's connect
// never completes.
class SilentListener {
 public:
  enum class Mode { Holds, NeverAccepts };
  explicit SilentListener(Mode mode);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // http://127.0.0.1:PORT
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;  // the taken connections, or the one filling the queue
  std::jthread taker_;
};

}  // namespace kelvo::testsupport

// Ends the test for a missing peer that scripts/setup installs (kubectl,
// moto_server, a shell, the MCP SDK...): a skip on a developer's machine, a
// failure where peers are required. `message` is streamed as with
// GTEST_SKIP() <<, e.g. KELVO_PEER_MISSING(tool << " is not installed").
#define KELVO_PEER_MISSING(message)                                                    \
  do {                                                                                 \
    if (::kelvo::testsupport::peersRequired()) {                                       \
      GTEST_FAIL() << message << " (KELVO_REQUIRE_PEERS is set: run scripts/setup)";   \
    }                                                                                  \
    GTEST_SKIP() << message;                                                           \
  } while (false)
