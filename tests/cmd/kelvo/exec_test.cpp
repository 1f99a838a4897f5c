// exec as the real binary against the emulator, whose Processes run real
// commands: kubectl 1.32 first checks the emulator's side of the v5
// protocol through the pod exec route; then kelvo exec with piped streams,
// and with -it on a pseudo-terminal: the initial size, a resize, and the
// terminal's settings as they were afterwards — after a normal end, after
// the server drops the stream, and after SIGTERM. shell the same way, on a
// terminal and without one, and its own Sandbox deleted after a Ctrl+C.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"
#include "tests/platform/processes.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// A program on a pseudo-terminal of its own: its controlling terminal, so
// that a resize on the master signals it. The test keeps the slave open to
// read the terminal's settings at any time.
class PtyChild {
 public:
  // Opens the terminal, starts the program on it and starts the thread that collects its output.
  // The slave's settings are saved before the spawn, so original() holds what they were before the
  // program could change them. Both of the test's descriptors are close-on-exec, so the child's
  // only way to the terminal is the slave it opens by name.
  PtyChild(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           winsize size) {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, &size) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &original_);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The spawn applies its attributes before its file actions, so the child is already leader of
    // a new session here. The first terminal such a leader opens becomes its controlling terminal,
    // which a duplicate of slave_ would not.
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A signal that the test process blocks or ignores would stay so in the child. An empty mask
    // and default actions let SIGTERM and SIGWINCH reach it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without its flag, the matching attribute set above has no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken after argv is complete: a later push_back could move the strings and
    // leave them dangling. The environment below follows the same order.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // On failure the pid is unspecified, so -1 is stored for started() and the destructor to test.
    if (::posix_spawn(&pid_, path.c_str(), &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // Draining the master keeps the child from blocking on a full terminal buffer. Since the test
    // holds the slave open, the child's exit does not end the reads; the loop runs until the
    // destructor asks it to stop, which the 50 ms poll lets it notice.
    reader_ = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // A child already reaped by wait() is left alone, as its pid may belong to another process by
  // now. The reader is joined before the descriptors are closed, so it cannot poll a number that
  // has been reused.
  ~PtyChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.request_stop();
    reader_.join();
    ::close(master_);
    ::close(slave_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Searches all output since the start, so text that was printed earlier matches at once; a test
  // that waits twice needs two different needles. The child's exit does not cut the wait short.
  bool waitForOut(const std::string& needle, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.find(needle) != std::string::npos; });
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  void type(const std::string& s) { (void)!::write(master_, s.data(), s.size()); }
  // The kernel sends SIGWINCH to the terminal's foreground process group when the size differs
  // from the current one.
  void resize(winsize size) { ::ioctl(master_, TIOCSWINSZ, &size); }
  // The wait status.
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    waited_ = true;
    // This is the raw status, not the exit code: exit 3 arrives as 3 << 8, so callers decode it
    // with WIFEXITED and WEXITSTATUS.
    return st;
  }
  // Works after the child has gone too, because slave_ keeps the terminal and its settings alive.
  termios now() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  const termios& original() const { return original_; }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
  termios original_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::jthread reader_;
};

// Compares the four flag words and the control characters; the line speeds and any padding in the
// struct are left out.
bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Gives each test its own TLS server with one token, for alice, and one Sandbox, default/dev.
// kelvo finds the server through env(), kubectl through the kubeconfig that kubectlArgs() writes.
// Tests then follow a session from the server's side through procs, under names such as sb-dev-1
// or pod-p-2, whose number counts the sessions of that target.
class ExecRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator::Options o;
    o.tls = true;
    o.tokens = {{"k-alice", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    procs = &emulator::processes(*server, {.trustedUsers = {"alice"}});
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed start, and server is null then.
    if (server) server->stop();
  }
  std::map<std::string, std::string> env() {
    auto e = baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "k-alice"}});
    e["SSL_CERT_FILE"] = server->caFile();
    e["TERM"] = "xterm";
    return e;
  }
  // Returns the leading arguments; callers append the subcommand and, after --, the remote
  // command.
  std::vector<std::string> kubectlArgs() {
    std::string cfg = home.write(".kube/config", "apiVersion: v1\nkind: Config\nclusters:\n- name: e\n  cluster:\n"
                                                 "    server: " + server->baseURL() + "\n    certificate-authority: " +
                                                 server->caFile() +
                                                 "\nusers:\n- name: u\n  user:\n    token: k-alice\ncontexts:\n"
                                                 "- name: c\n  context:\n    cluster: e\n    user: u\n"
                                                 "    namespace: default\ncurrent-context: c\n");
    return {"--kubeconfig", cfg};
  }
  // Gives a full path because PtyChild's posix_spawn does not search PATH. Empty means neither
  // place has an executable kubectl, which callers check first.
  static std::string kubectlPath() {
    for (const char* p : {"/usr/bin/kubectl", "/usr/local/bin/kubectl"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }

  TempDir home;
  std::unique_ptr<emulator::Server> server;
  // Borrowed from the emulator; the fixture does not free it.
  emulator::Processes* procs = nullptr;
};

TEST_F(ExecRoad, KubectlRunsCommandsThroughTheEmulatorsV5Server) {
  std::string kubectl = kubectlPath();
  if (kubectl.empty()) KELVO_PEER_MISSING("kubectl is not installed");
  struct Case {
    std::vector<std::string> command;
    std::string in;
    int code;
    std::string out;
  } cases[] = {
      {{"sh", "-c", "cat; echo done"}, "abc\n", 0, "abc\ndone\n"},
      {{"sh", "-c", "cat >/dev/null; exit 4"}, "", 4, ""},
  };
  for (const auto& tc : cases) {
    auto args = kubectlArgs();
    for (const char* w : {"exec", "p", "-i", "--"}) args.push_back(w);
    args.insert(args.end(), tc.command.begin(), tc.command.end());
    Process p(kubectl, {.args = args, .env = env(), .stdinData = tc.in});
    auto r = p.wait();
    EXPECT_EQ(r.exitCode, tc.code) << r.err;
    EXPECT_EQ(r.out, tc.out) << r.err;
  }
  // kubectl asked for the v5 protocol on a GET, and sent the end of input.
  bool upgraded = false;
  for (const auto& r : server->journal()) {
    // The header can offer several protocols, hence a search and not a comparison. Each exec
    // request overwrites the flag, so the last one decides.
    if (r.path.ends_with("/exec")) upgraded = r.header("Sec-WebSocket-Protocol").find("v5.channel.k8s.io") != std::string::npos;
  }
  EXPECT_TRUE(upgraded);
  EXPECT_TRUE(procs->inputEnded("pod-p-2"));
}

TEST_F(ExecRoad, KubectlWithATerminalSendsItsSize) {
  std::string kubectl = kubectlPath();
  if (kubectl.empty()) KELVO_PEER_MISSING("kubectl is not installed");
  auto args = kubectlArgs();
  for (const char* w : {"exec", "-it", "p", "--", "sh", "-c", "read x; stty size; exit 6"}) args.push_back(w);
  PtyChild k(kubectl, args, env(), winsize{33, 101, 0, 0});
  ASSERT_TRUE(k.started());
  // The remote command sits in read until a key arrives. Typing after the size is recorded keeps
  // stty from running before the size is there.
  ASSERT_TRUE(procs->waitSizes("pod-p-1", 1, 30s)) << k.out();
  k.type("go\r");
  EXPECT_TRUE(k.waitForOut("33 101")) << k.out();
  int st = k.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 6) << k.out();
  // The order differs: winsize and stty give rows first, 33 101, while the recorded pair is width
  // first, (101, 33).
  EXPECT_EQ(procs->sizes("pod-p-1").front(), std::make_pair(101, 33));
}

TEST_F(ExecRoad, PipedStreamsAndTheRemoteCode) {
  Process p(kelvoBinary(), {.args = {"exec", "-i", "sb/dev", "--", "sh", "-c", "cat; echo oops >&2; exit 7"},
                            .env = env(),
                            .stdinData = "piped\n"});
  auto r = p.wait();
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "piped\n");
  EXPECT_EQ(r.err, "oops\n");
}

// -t on piped input: a remote terminal would never see the input end (the
// command would run for ever), so exec says so, as kubectl does, and runs
// the command without one, the input attached.
TEST_F(ExecRoad, ATerminalOnInputThatIsNoneIsNotMade) {
  for (const char* flags : {"-t", "-it"}) {
    SCOPED_TRACE(flags);
    Process p(kelvoBinary(), {.args = {"exec", flags, "sb/dev", "--", "sh", "-c", "[ -t 0 ] || echo no-terminal; cat"},
                              .env = env(),
                              .stdinData = "piped\n"});
    // Bounded, so that a build that hangs fails instead.
    std::jthread watchdog([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // Nothing notifies this condition and its predicate stays false, so the wait ends by the
      // stop request or after 120 seconds. It returns false both times, and stop_requested() tells
      // the two apart.
      if (!cv.wait_for(lk, stop, 120s, [] { return false; }) && !stop.stop_requested()) p.signal(SIGKILL);
    });
    auto r = p.wait();
    watchdog.request_stop();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The bare newlines and the single "piped" also show that no terminal was in between: it would
    // have echoed the input and written \r\n.
    EXPECT_EQ(r.out, "no-terminal\npiped\n");
    EXPECT_EQ(r.err, "Unable to use a TTY - input is not a terminal or the right kind of file\n");
  }
}

TEST_F(ExecRoad, ATerminalIsRawWhileItStreamsAndSizedAsItChanges) {
  PtyChild k(kelvoBinary(),
             {"exec", "-it", "sb/dev", "--", "sh", "-c", "read x; stty size; read y; stty size; exit 3"}, env(),
             winsize{33, 101, 0, 0});
  ASSERT_TRUE(k.started());
  ASSERT_TRUE(procs->waitSizes("sb-dev-1", 1, 30s)) << k.out();
  // Looking right after the start would race with kelvo's own setup, so the settings are read once
  // the first size has reached the server.
  EXPECT_FALSE(sameSettings(k.now(), k.original()));
  // With these off, keys go out one by one, are not echoed locally, and Ctrl+C travels as a byte
  // instead of raising SIGINT here.
  EXPECT_EQ(k.now().c_lflag & (ICANON | ECHO | ISIG), 0u);
  k.type("a\r");
  EXPECT_TRUE(k.waitForOut("33 101")) << k.out();
  k.resize(winsize{40, 120, 0, 0});
  // The second stty must not run before the new size has arrived, or it would print 33 101 again.
  ASSERT_TRUE(procs->waitSizes("sb-dev-1", 2, 30s)) << k.out();
  k.type("b\r");
  EXPECT_TRUE(k.waitForOut("40 120")) << k.out();
  int st = k.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << k.out();
  // The whole list is compared, so a repeated or extra size fails as well.
  EXPECT_EQ(procs->sizes("sb-dev-1"), (std::vector<std::pair<int, int>>{{101, 33}, {120, 40}}));
  EXPECT_TRUE(sameSettings(k.now(), k.original()));
}

TEST_F(ExecRoad, TheTerminalComesBackWhenTheServerDropsTheStream) {
  PtyChild k(kelvoBinary(), {"exec", "-it", "sb/dev", "--", "sh", "-c", "sleep 30"}, env(), winsize{24, 80, 0, 0});
  ASSERT_TRUE(k.started());
  ASSERT_TRUE(procs->waitSizes("sb-dev-1", 1, 30s)) << k.out();
  procs->abortAttached("sb-dev-1");
  int st = k.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  // The exit can be seen before the reader thread has collected the last output, so the message is
  // waited for.
  EXPECT_TRUE(k.waitForOut("Error: the stream ended before the remote command's exit status")) << k.out();
  EXPECT_TRUE(sameSettings(k.now(), k.original()));
}

TEST_F(ExecRoad, TheTerminalComesBackOnSIGTERM) {
  PtyChild k(kelvoBinary(), {"exec", "-it", "sb/dev", "--", "sh", "-c", "sleep 30"}, env(), winsize{24, 80, 0, 0});
  ASSERT_TRUE(k.started());
  ASSERT_TRUE(procs->waitSizes("sb-dev-1", 1, 30s)) << k.out();
  // Without this the last check would prove nothing: settings that were never changed also equal
  // the original.
  ASSERT_FALSE(sameSettings(k.now(), k.original()));
  ::kill(k.pid(), SIGTERM);
  int st = k.wait();
  // kelvo must exit by itself with 128 + 15 = 143; a death by the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 128 + SIGTERM) << st;
  EXPECT_TRUE(sameSettings(k.now(), k.original()));
}

TEST_F(ExecRoad, AShellOnATerminalAndWithout) {
  PtyChild k(kelvoBinary(), {"shell", "sandbox/dev", "--", "sh", "-c", "[ -t 0 ] && echo on-a-terminal; read x; exit 3"},
             env(), winsize{24, 80, 0, 0});
  ASSERT_TRUE(k.started());
  ASSERT_TRUE(k.waitForOut("on-a-terminal")) << k.out();
  k.type("x\r");
  int st = k.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << k.out();
  EXPECT_TRUE(sameSettings(k.now(), k.original()));

  // Piped: bash reads its script from the attached input.
  Process p(kelvoBinary(), {.args = {"shell", "sandbox/dev"},
                            .env = env(),
                            .stdinData = "[ -t 0 ] || echo no-terminal\nexit 5\n"});
  auto r = p.wait();
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.out, "no-terminal\n");
}

TEST_F(ExecRoad, CtrlCInAShellStillDeletesItsOwnSandbox) {
  Process p(kelvoBinary(),
            {.args = {"shell", "--", "sh", "-c", "echo ready; sleep 60"}, .env = env(), .keepStdinOpen = true});
  // Waits until the remote command runs, so that the Sandbox exists when SIGINT (128 + 2 = 130)
  // arrives.
  ASSERT_TRUE(p.waitForOut("ready"));
  p.signal(SIGINT);
  auto r = p.wait();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  auto at = r.err.find("sandbox/shell-");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Skips the 8 characters of "sandbox/" and takes 11: "shell-" and a suffix of 5. The name then
  // has to appear in the deletion message and be gone from the server.
  std::string name = r.err.substr(at + 8, 11);
  EXPECT_NE(r.err.find("sandbox/" + name + " deleted\n"), std::string::npos) << r.err;
  EXPECT_FALSE(server->get("kelvo.dev/v1", "Sandbox", "default", name));
}

}  // namespace
}  // namespace kelvo::testing
