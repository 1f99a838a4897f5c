// moto's S3 server on a loopback port, started for the tests that use it as
// the real S3 peer and stopped with them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
    int port = freePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::string p = std::to_string(port);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("moto_server", "moto_server", "-H", "127.0.0.1", "-p", p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections (bounded wait: moto imports much of
    // botocore first, slow on a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + testsupport::scaled(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < deadline) {
      if (connects(port)) {
        endpoint_ = "http://127.0.0.1:" + std::to_string(port);
        return;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why_ = "moto_server did not start";
  }
  ~MotoServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& why() const { return why_; }

 private:
  static int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  static bool connects(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  pid_t pid_ = -1;
  std::string endpoint_;
  std::string why_;
};

}  // namespace kelvo::testing
