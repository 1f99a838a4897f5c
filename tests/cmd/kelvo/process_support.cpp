/*
 * Starts child programs for the tests and captures what they print, over pipes (Process) or a
 * pseudo-terminal (Terminal). Process has two reader threads that append to out_ and err_ under
 * mu_ and wake waiters through changed_; its wait() reaps the child, kills the rest of its group,
 * joins the readers and only then copies the result. Terminal has no thread: screen_ grows only
 * while waitFor() or wait() is reading. The remaining functions build the environments,
 * configuration texts and emulator that such children are run with.
 */
#include "process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvo::testing {

// An empty variable counts as unset. Otherwise the directory comes from the running executable's
// own link: /b/t/x_test gives /b/t.
std::string binaryDir() {
  if (const char* dir = std::getenv("KELVO_BINARY_DIR"); dir != nullptr && *dir != '\0') return dir;
  // The test executables live in the build directory beside kelvo.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

std::string kelvoBinary() { return binaryDir() + "/kelvo"; }

std::string sourceDir() {
  const char* s = std::getenv("KELVO_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

Terminal::Terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& cwd) {
  // Everything the child needs is made before the fork: between fork and
  // exec the child of a process with threads may only make async-signal-safe
  // calls (an allocator lock another thread held at the fork stays held in
  // the child, which then never reaches exec).
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // The pointers lead into the strings of envs, so they are taken only once envs is complete; a
  // later push_back could move the strings and leave them dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = kelvoBinary();
  std::vector<std::string> copy = args;
  argv.push_back(bin.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child gets the terminal as its standard streams and controlling terminal, which is what
  // turns a typed Ctrl+C into SIGINT. The parent keeps the master end.
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the test process. Code 126 means
    // the directory could not be entered, 127 that execve failed.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

// Searches everything read since the start, so text that appeared before the call matches at once.
bool Terminal::waitFor(std::string_view needle) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (screen_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!readSome()) return screen_.find(needle) != std::string::npos;
  }
  return true;
}

void Terminal::type(std::string_view s) { (void)!::write(master_, s.data(), s.size()); }

// Drains the terminal before reaping, since a child blocked on a full terminal buffer would never
// exit.
int Terminal::wait() {
  while (readSome()) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns false after a minute of silence or at the end. On Linux, reading the master fails with
// EIO once the child's side is closed, so an error here is the usual end of output.
bool Terminal::readSome() {
  pollfd pfd{master_, POLLIN, 0};
  if (::poll(&pfd, 1, 60000) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  screen_.append(buf, static_cast<std::size_t>(n));
  return true;
}

namespace {

// Owns fd and closes it at the end. The read runs without the lock, so waiters can inspect the
// buffer meanwhile; the flag is set under the lock, so a waiter cannot miss it between its check
// and its sleep.
void readAllInto(int fd, std::mutex& mu, std::condition_variable& cv, std::string& into, bool* closed) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lk(mu);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      cv.notify_all();
      break;
    }
    into.append(buf, static_cast<std::size_t>(n));
    cv.notify_all();
  }
  ::close(fd);
}

}  // namespace

Process::Process(const std::string& path, Options opts) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, so 0, 1 and 2 survive the exec. They must be made
  // before everything from 3 up is closed, which includes the pipe ends themselves.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing of the test's own: the emulator's sockets are inheritable, and a
  // copy a child took at its start would hold a connection open after the
  // emulator closed it, so that the peer on its far end never sees the end.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own lets the test end any plug-in the binary left behind;
  // default signal handling and an empty mask, whatever the test runner has.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Zero makes the child's pid its group id, which is why kill(-pid_) elsewhere reaches the whole
  // group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argvs{path};
  argvs.insert(argvs.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  stdinFd_ = in[1];
  // The parent's copies of the write ends are closed by now; with one still open, a reader would
  // never see the end of the stream.
  outReader_ = std::thread(readAllInto, out[0], std::ref(mu_), std::ref(changed_), std::ref(out_), &outClosed_);
  errReader_ = std::thread(readAllInto, err[0], std::ref(mu_), std::ref(changed_), std::ref(err_), nullptr);
  // The readers already run, so a child that prints a lot while it reads its input does not block
  // on a full output pipe.
  if (!opts.stdinData.empty()) {
    // The test's own process must survive a child that closed its stdin.
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(stdinFd_, opts.stdinData.data(), opts.stdinData.size());
  }
  if (!opts.keepStdinOpen) closeStdin();
}

Process::~Process() {
  // wait() is needed even after the kill: it joins the readers, and destroying a joinable
  // std::thread terminates the program.
  if (!waited_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    wait();
  } else if (pid_ > 0) {
    // Plug-ins the binary left running in its group.
    ::kill(-pid_, SIGKILL);
  }
  closeStdin();
}

// There is no time limit. outClosed_ is part of the condition so that a child ending without the
// needle wakes the caller.
bool Process::waitForOut(std::string_view needle) {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return out_.find(needle) != std::string::npos || outClosed_; });
  return out_.find(needle) != std::string::npos;
}

bool Process::waitUntilDefault(int sig) {
  // A condition to wait for, not a time to assert: poll the kernel's view of
  // the child's handlers until it no longer catches sig.
  std::string statusPath = "/proc/" + std::to_string(pid_) + "/status";
  for (int i = 0; i < 30000; ++i) {
    std::ifstream f(statusPath);
    std::string line;
    bool found = false;
    while (std::getline(f, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        found = true;
        // SigCgt is a hexadecimal mask in which signal n has bit n-1. With 4002, SIGINT (2, bit 1)
        // and SIGTERM (15, bit 14) are caught.
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask & (1ULL << (sig - 1))) == 0) return true;
      }
      // A zombie has ended without being reaped. State precedes SigCgt in the file, so this is
      // seen before the mask is judged.
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return false;
    }
    if (!found) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Reaches the child alone, not its group.
void Process::signal(int sig) { ::kill(pid_, sig); }

void Process::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // The reset makes later calls do nothing, so the destructor can always call this.
  stdinFd_ = -1;
}

ProcessResult Process::wait() {
  // A child can be reaped only once, so later calls get the stored result.
  if (waited_) return result_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // Outputs may stay open in plug-ins the binary left behind.
  ::kill(-pid_, SIGKILL);
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  result_.exited = WIFEXITED(status);
  // A child ended by SIGKILL gives exitCode -1 and termSignal 9.
  result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result_.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::lock_guard lk(mu_);
  result_.out = out_;
  result_.err = err_;
  return result_;
}

// client goes into the JSON unescaped, so it must hold no quotes or backslashes. The second
// message has no id, as it is a notification and gets no reply.
std::string mcpWhoamiSession(const std::string& client) {
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":")" +
      client + R"(","version":"1"}}})";
  return initialize + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
         R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n" +
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"whoami"}})" + "\n";
}

std::string sftpServer() {
  for (const char* path : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// StrictModes is off because sshd would otherwise check the ownership and modes of the key files
// and their directories. The Subsystem line is left out when no sftp-server is found.
std::string sshdConfig(const std::string& dir, int port) {
  return "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir + "/hostkey\nAuthorizedKeysFile " +
         dir + "/authorized_keys\nPidFile " + dir +
         "/sshd.pid\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n" +
         (sftpServer().empty() ? "" : "Subsystem sftp " + sftpServer() + "\n");
}

std::map<std::string, std::string> baseEnv(const std::string& home, const std::string& extraPath,
                                           const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{{"HOME", home}, {"LANG", "C"}};
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (!extraPath.empty()) path = extraPath + ":" + path;
  env["PATH"] = path;
  // extra comes last, so it can replace HOME, LANG and even the PATH built above. Nothing is
  // inherited from the test's own environment.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

Status PeerPlatform::start(bool tls) {
  emulator::Options o;
  o.tls = tls;
  // env() and peerKubeconfig() send this same key, so the three must change together.
  o.tokens = {{"peer-key", "alice"}};
  auto s = emulator::Server::start(o);
  if (!s) return fail(s.error());
  server = std::move(*s);
  return {};
}

// Needs a successful start(), since server is null before it.
std::map<std::string, std::string> PeerPlatform::env() const {
  std::map<std::string, std::string> extra{{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "peer-key"}};
  if (!server->caFile().empty()) extra["SSL_CERT_FILE"] = server->caFile();
  return baseEnv(home.path(), "", extra);
}

std::string peerKubeconfig(const emulator::Server& server, const TempDir& home) {
  // The four spaces place the entry beside server, under cluster; YAML nesting depends on them.
  std::string ca = server.caFile().empty() ? "" : "\n    certificate-authority: " + server.caFile();
  return home.write("kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n- name: emu\n  cluster:\n    server: " +
                                      server.baseURL() + ca +
                                      "\nusers:\n- name: emu\n  user:\n    token: peer-key\n"
                                      "contexts:\n- name: emu\n  context:\n    cluster: emu\n    user: emu\n"
                                      "    namespace: default\ncurrent-context: emu\n");
}

ProcessResult runKelvo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& stdinData) {
  Process::Options o;
  o.args = args;
  o.env = env;
  o.stdinData = stdinData;
  // keepStdinOpen stays false, so kelvo sees the end of its input right after stdinData.
  Process p(kelvoBinary(), o);
  return p.wait();
}

}  // namespace kelvo::testing
