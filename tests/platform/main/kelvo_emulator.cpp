// kelvo-emulator: the platform emulator as a process, for process-level
// tests, kubectl and the README's demo. It prints its base URL as the first
// line of standard output and serves until it is killed.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/platform/emulator.h"
#include "tests/platform/platform.h"

namespace {

const char* const kUsage =
    "usage: kelvo-emulator [--listen ADDR] [--tls [--ca-file PATH]] [--token KEY[=USER]]... "
    "[--seed FILE|DIR] [--run-jobs] [--run-processes] [--forward-port REMOTE=LOCAL]... "
    "[--ssh-target HOST:PORT | --ssh-bridge HOST:PORT] [--ssh-authorized-keys FILE] [--ssh-host-key FILE] "
    "[--max-body BYTES] [--message-bytes BYTES]\n";

// A positive count of bytes written in decimal digits alone; 0 when it is
// not one.
unsigned long long byteCount(const std::string& value) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  return value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' ? 0 : n;
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "kelvo-emulator: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Streams pass through in messages of up to 256 KiB, each in a buffer of
  // its own that another thread frees: keep freed memory for the next one
  // rather than mapping fresh pages that the kernel must clear.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  kelvo::emulator::Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  kelvo::emulator::PlatformOptions platform;
  auto& processOptions = platform.processes;
  auto& sshOptions = platform.ssh;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    auto next = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--run-jobs") {
      // Runs the command of each Job created with an accepted key, on this
      // machine: never without keys, and the server listens on loopback only.
      platform.runJobs = true;
    } else if (arg == "--run-processes") {
      // Runs the commands of Processes and pod exec, and forwards ports to
      // loopback, for the accepted keys only.
      platform.runProcesses = true;
    } else if (arg == "--forward-port") {
      // A forwarded remote port reaches this loopback port instead of its own.
      auto eq = next() ? value.find('=') : std::string::npos;
      if (eq == std::string::npos) return usage("--forward-port needs REMOTE=LOCAL");
      try {
        processOptions.ports[std::stoi(value.substr(0, eq))] = std::stoi(value.substr(eq + 1));
      } catch (const std::exception&) {
        return usage("--forward-port needs REMOTE=LOCAL ports");
      }
    } else if (arg == "--tls") {
      opts.tls = true;
    } else if (arg == "--listen") {
      if (!next()) return usage("--listen needs an address");
      opts.listen = value;
    } else if (arg == "--ca-file") {
      if (!next()) return usage("--ca-file needs a path");
      opts.caFile = value;
    } else if (arg == "--seed") {
      if (!next()) return usage("--seed needs a file or directory");
      opts.seed = value;
    } else if (arg == "--max-body") {
      // Admits request bodies up to BYTES (64 MiB by default), for
      // benchmarks that upload larger files.
      unsigned long long n = next() ? byteCount(value) : 0;
      if (n == 0) return usage("--max-body needs a number of bytes");
      opts.maxBody = n;
    } else if (arg == "--message-bytes") {
      // Puts up to BYTES (256 KiB by default) of a command's output or a
      // forwarded connection's bytes in one message, for benchmarks of the
      // sizes other servers send.
      unsigned long long n = next() ? byteCount(value) : 0;
      if (n == 0 || n > (64u << 20)) return usage("--message-bytes needs a number of bytes, at most 64 MiB");
      processOptions.messageBytes = n;
    } else if (arg == "--ssh-target") {
      if (!next()) return usage("--ssh-target needs HOST:PORT");
      sshOptions.target = value;
    } else if (arg == "--ssh-bridge") {
      // The gateway bridges the WebSocket to sshd at HOST:PORT itself, as
      // the platform's does, rather than handing the upgrade to a bridge
      // program: benchmarks then measure the client and not that program.
      if (!next()) return usage("--ssh-bridge needs HOST:PORT");
      sshOptions.bridge = value;
    } else if (arg == "--ssh-authorized-keys") {
      if (!next()) return usage("--ssh-authorized-keys needs a file");
      sshOptions.authorizedKeys = value;
    } else if (arg == "--ssh-host-key") {
      // The public host key of that sshd: Workspaces that run are given it
      // with their address, so `kelvo ssh` and plain OpenSSH reach them.
      if (!next()) return usage("--ssh-host-key needs a file");
      std::ifstream in(value);
      std::string type, key;
      if (!(in >> type >> key)) return usage("--ssh-host-key needs a public key file");
      sshOptions.hostKey = type + " " + key;
    } else if (arg == "--token") {
      if (!next() || value.empty()) return usage("--token needs a key");
      kelvo::emulator::Principal p;
      // KEY or KEY=USER; a key alone stands for user-N, N counting from 1.
      if (auto eq = value.find('='); eq != std::string::npos && eq + 1 < value.size()) {
        p.token = value.substr(0, eq);
        p.user = value.substr(eq + 1);
      } else {
        p.token = value;
        p.user = "user-" + std::to_string(opts.tokens.size() + 1);
      }
      opts.tokens.push_back(p);
    } else {
      return usage("unknown argument " + args[i]);
    }
  }
  if (!opts.caFile.empty() && !opts.tls) return usage("--ca-file needs --tls");
  if (!sshOptions.target.empty() && !sshOptions.bridge.empty()) return usage("--ssh-target and --ssh-bridge exclude each other");
  if (platform.runJobs && opts.tokens.empty()) return usage("--run-jobs needs at least one --token");
  if (platform.runProcesses && opts.tokens.empty()) return usage("--run-processes needs at least one --token");

  // Block the stop signals before the server's threads start, so that only
  // the sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = kelvo::emulator::Server::start(opts);
  if (!server) {
    std::fprintf(stderr, "kelvo-emulator: %s\n", server.error().what().c_str());
    return 1;
  }
  kelvo::emulator::installPlatform(**server, platform);
  std::printf("%s\n", (*server)->baseURL().c_str());
  std::fflush(stdout);
  if (opts.tls) std::fprintf(stderr, "kelvo-emulator: test CA in %s\n", (*server)->caFile().c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*server)->stop();
  return 0;
}
