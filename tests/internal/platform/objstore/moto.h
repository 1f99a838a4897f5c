// moto's S3 server on a loopback port, started for the tests that use it as
// the real S3 peer and stopped with them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/support.h"

namespace kelvo::testing {

class MotoServer {
 public:
  // Empty endpoint() when moto_server is not installed or does not start.
  MotoServer() {
    if (std::system("command -v moto_server >/dev/null 2>&1") != 0) {
      why_ = "moto_server (moto, in the machine's Python) is not installed";
      return;
    }
    // A port free when chosen may be another process's by the time moto
    // binds it: moto then ends, and the next port is tried.
    for (int attempt = 0; attempt < 5 && endpoint_.empty(); ++attempt) {
      int port = testsupport::freeLoopbackPort();
      std::string p = std::to_string(port);
      pid_ = ::fork();
      if (pid_ == 0) {
        ::setpgid(0, 0);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("moto_server", "moto_server", "-H", "127.0.0.1", "-p", p.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // moto imports much of botocore first, slow on a loaded machine.
      if (pid_ > 0 && testsupport::listensOn(pid_, port)) {
        endpoint_ = "http://127.0.0.1:" + p;
      } else {
        stop();
      }
    }
    if (endpoint_.empty()) why_ = "moto_server did not start";
  }
  ~MotoServer() { stop(); }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& why() const { return why_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string endpoint_;
  std::string why_;
};

}  // namespace kelvo::testing
