// Runs the real kelvo binary as a child process: argv, a controlled
// environment, captured streams, signals and the exit status.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::testing {

// The built binary under test.
// The build directory (KELVO_BINARY_DIR, else the test executable's own).
std::string binaryDir();
std::string kelvoBinary();
// The source tree (KELVO_SOURCE_DIR, else the working directory).
std::string sourceDir();

// A temporary directory, removed with its content at destruction.
using testsupport::TempDir;

struct ProcessResult {
  bool exited = false;  // ended by exit (else by a signal)
  int exitCode = -1;
  int termSignal = 0;
  std::string out;
  std::string err;
};

// A started child in a process group of its own; the group is killed when
// the object goes.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // the whole environment
    std::string cwd;                         // empty: ours
    std::string stdinData;                   // written, then stdin is closed unless keepStdinOpen
    bool keepStdinOpen = false;
  };
  Process(const std::string& path, Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until stdout holds needle; false when stdout ended without it.
  bool waitForOut(std::string_view needle);
  // Blocks until the process no longer catches signal sig (it has restored
  // the default handling); false when it ended first.
  bool waitUntilDefault(int sig);
  void signal(int sig);
  void closeStdin();
  // Waits for the end and returns the status and everything captured.
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outClosed_ = false;
  bool waited_ = false;
  ProcessResult result_;
};

// kelvo on a pseudo-terminal: its standard streams are the terminal, and
// keys (Ctrl+C among them) are typed into it. Killed when the object goes.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& cwd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads until the screen holds needle (at most a minute, so a broken
  // build fails instead of hanging).
  bool waitFor(std::string_view needle);
  void type(std::string_view s);
  // Reads to the end and returns the exit code (-1 after a signal).
  int wait();
  const std::string& screen() const { return screen_; }

 private:
  bool readSome();
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string screen_;
};

// A minimal environment: HOME, PATH (extraPath first, then the system's
// directories) and LANG=C; KELVO_ variables come from `extra`.
std::map<std::string, std::string> baseEnv(const std::string& home, const std::string& extraPath = "",
                                           const std::map<std::string, std::string>& extra = {});

// Runs kelvo to its end.
ProcessResult runKelvo(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& stdinData = "");

// The input of an MCP session over standard input: initialize (client
// name client), the initialized notification, tools/list (id 2) and a call of
// the whoami tool (id 3), a line each.
std::string mcpWhoamiSession(const std::string& client);

// The sftp-server program of OpenSSH on this machine (Debian's
// openssh-sftp-server); empty when none is installed.
std::string sftpServer();

// The sshd_config of a test sshd on 127.0.0.1:port, with its host key,
// authorized keys and pid file in dir (hostkey, authorized_keys, sshd.pid):
// it lets in only the account that runs it, by key, and serves SFTP, which
// scp speaks, through sftpServer() where there is one.
std::string sshdConfig(const std::string& dir, int port);

// A platform emulator (over TLS unless asked otherwise) that accepts the key
// "peer-key" (user alice), a temporary home, and the environment that points
// kelvo at both.
struct PeerPlatform {
  std::unique_ptr<emulator::Server> server;
  TempDir home;

  // Starts the emulator; Server::start's error otherwise.
  Status start(bool tls = true);
  // baseEnv of the home with KELVO_API_URL, KELVO_API_KEY and, over TLS,
  // SSL_CERT_FILE.
  std::map<std::string, std::string> env() const;
};

// Writes into home a kubeconfig whose one context points kubectl at server
// with the key "peer-key" in namespace default (trusting the test CA over
// TLS), and returns its path.
std::string peerKubeconfig(const emulator::Server& server, const TempDir& home);

}  // namespace kelvo::testing
