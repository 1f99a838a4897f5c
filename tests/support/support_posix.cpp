/*
 * Implements the helpers that need the system itself: pipes, sockets, child processes and what
 * /proc tells of them. listensOn polls through waitUntil, matching the listening sockets in the
 * kernel's tables with the descriptors the process holds. rerunAsNobody passes the current test's
 * name to runTestAsNobody, which starts this same program through runShell and judges it by its
 * exit status and printed summary. SilentListener keeps its connections open until its destructor
 * has stopped the accepting thread.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support_impl.h"

namespace kelvo::testsupport {

namespace fs = std::filesystem;

#ifdef SYS_poll
const long kPollCall = SYS_poll;
#else
const long kPollCall = SYS_ppoll;
#endif

const char* const kTempDirVariable = "TMPDIR";

bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

bool makePipe(int fds[2]) { return ::pipe(fds) == 0; }

std::string privacyFault(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("stat: ") + std::strerror(errno);
  const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  // The mask takes in the set-id and sticky bits too, so a directory of mode 01700 is reported as
  // "mode 1700" although its permission bits are right.
  if ((st.st_mode & 07777) == want) return "";
  char mode[16];
  std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

std::string makeUniqueDir(const std::string& prefix) {
  // mkdtemp writes the chosen letters over the X's in place, so tmpl is the real path afterwards.
  std::string tmpl = prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  return tmpl;
}

ShellResult runShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool waitUntilBlockedIn(pid_t tid, long call, std::chrono::milliseconds limit) {
  // While the thread waits in a system call, the file's first word is its
  // number ("running" otherwise).
  const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  for (;;) {
    std::ifstream in(file);
    long nr = -1;
    // For "running" the extraction fails and leaves 0 in nr; testing the stream first keeps that
    // from passing for system call number 0.
    if (in >> nr && nr == call) return true;
    if (!in.is_open() && !fs::exists(file)) return false;  // the thread is gone
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // The port in a is still 0, which lets the kernel choose a free one; getsockname then reads it
  // back. On failure the result stays 0.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

namespace {

// The inodes of the sockets listening on TCP port, from the kernel's tables
// (IPv4 and IPv6). Their lines read "sl local_address rem_address st ...
// inode" with the address as HEX:PORT in hex and 0A for LISTEN.
std::set<std::string> listeningInodes(int port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The queue pair and the timer pair are one word each, joined by colons, which makes the
      // inode the tenth word.
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      // A local address of 0100007F:1F90 gives 1F90, which is port 8080. The last colon is the one
      // that counts.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// A socket's link in /proc reads socket:[12345]: 14 characters, of which substr(8, 5) leaves the
// inode 12345. A descriptor closed during the walk fails read_symlink and is passed over; a
// directory that can't be opened yields false.
bool ownsOneOf(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(e.path(), ec);
    if (ec) continue;
    std::string t = target.string();
    if (t.starts_with("socket:[") && inodes.count(t.substr(8, t.size() - 9))) return true;
  }
  return false;
}

// Running, and not a child that ended and waits to be reaped.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may hold spaces or a ')' itself, so the last one
  // is sought: in "7 (a) b) S 1" the state S is two places after it. A process that is gone gives
  // an empty text and so false.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

}  // namespace

bool listensOn(pid_t pid, int port, std::chrono::milliseconds limit) {
  bool listens = false;
  waitUntil(
      [&] {
        // Returning true here only ends the wait. The answer is in listens, still false, which is
        // why waitUntil's own result isn't used.
        if (!alive(pid)) return true;
        listens = ownsOneOf(pid, listeningInodes(port));
        return listens;
      },
      limit);
  return listens;
}

NobodyRun runTestAsNobody(const std::string& test) {
  constexpr uid_t kNobody = 65534;
  NobodyRun r;
  std::error_code ec;
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    r.output = "as nobody: this program's path: " + ec.message();
    return r;
  }
  TempDir scratch("kelvo-nobody");
  // The directory is made with mode 0700, so nobody could not enter it while root owns it. Giving
  // it away takes root: for another user this fails, and the reason goes into output.
  if (::chown(scratch.path().c_str(), kNobody, kNobody) != 0) {
    r.output = "as nobody: chown " + scratch.path() + ": " + std::strerror(errno);
    return r;
  }
  // The child's report must not replace this process's, and it runs the
  // one test whatever shard this is.
  const std::string dir = shellQuote(scratch.path());
  // exec puts the test program in the shell's place, so a child killed by a signal shows as status
  // -1 rather than as a code the shell made of it.
  auto run = runShell("exec env -u GTEST_OUTPUT -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS KELVO_TEST_AS_NOBODY=1 TMPDIR=" +
                      dir + " TEST_TMPDIR=" + dir + " HOME=" + dir + " " + shellQuote(self) +
                      " --gtest_color=no --gtest_also_run_disabled_tests " + shellQuote("--gtest_filter=" + test) +
                      " </dev/null 2>&1");
  r.output = run.out;
  // A zero status alone proves little, since a skipped test ends with it too. The summary must
  // count exactly one test, and the leading newline ties the match to the start of a line.
  r.skipped = run.status == 0 && run.out.find("\n[  SKIPPED ] 1 test") != std::string::npos;
  r.passed = run.status == 0 && !r.skipped && run.out.find("\n[  PASSED  ] 1 test.") != std::string::npos;
  return r;
}

bool rerunAsNobody() {
  if (::geteuid() != 0) return false;
  // A child still root here was never dropped (no as_nobody.cpp linked in):
  // it must not start the next.
  if (std::getenv("KELVO_TEST_AS_NOBODY") != nullptr) {
    ADD_FAILURE() << "as nobody: this test program runs as root although it was told to drop";
    return true;
  }
  // Null outside a running test, so this must be called from a test or its fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  NobodyRun r = runTestAsNobody(std::string(info->test_suite_name()) + "." + info->name());
  if (r.skipped) {
    // GTEST_SKIP returns from the function it stands in without a value, which this bool function
    // can't do; the lambda takes that return.
    [&] { GTEST_SKIP() << "as nobody:\n" << r.output; }();
  } else if (!r.passed) {
    ADD_FAILURE() << "as nobody:\n" << r.output;
  }
  return true;
}

SilentListener::SilentListener(Mode mode) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A backlog of 0 queues one connection: the filler's.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, mode == Mode::Holds ? 64 : 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error(std::string("silent listener: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  if (mode == Mode::NeverAccepts) {
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this connection and queues it without any accept, so connect succeeds
    // although no thread serves the socket.
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error(std::string("silent listener: ") + std::strerror(errno));
    }
    held_.push_back(filler);
    return;
  }
  // Until it is joined, this thread alone touches held_, so there is no lock. The 50 ms limit on
  // poll bounds how long a stop request goes unnoticed.
  taker_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held_.push_back(c);
    }
  });
}

SilentListener::~SilentListener() {
  // The thread goes first: it may still be polling fd_ or adding to held_, and both are closed
  // below. With NeverAccepts there is no thread to join.
  if (taker_.joinable()) {
    taker_.request_stop();
    taker_.join();
  }
  for (int c : held_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kelvo::testsupport
