// The whole platform on one emulator, as the kelvo-emulator program serves
// it: sign-in, every API area's module and, when asked, real Jobs and
// Processes on this machine. The program, scripts/local and the tour of
// the product (tests/e2e/tour) all start it here, so they meet one
// platform.
#pragma once

#include <string>
#include <vector>

#include "tests/platform/processes.h"
#include "tests/platform/sshgateway.h"

namespace kelvo::emulator {

class Server;

struct PlatformOptions {
  // Runs the command of each Job created with an accepted key (never
  // without keys; the server listens on loopback only).
  bool runJobs = false;
  // Runs the commands of Processes and pod exec, and forwards ports to
  // loopback, for the accepted keys only.
  bool runProcesses = false;
  // Where runJobs unpacks each Job's source; empty: the system's temporary
  // directory.
  std::string jobScratchRoot;
  // The trusted principals are the server's accepted keys' users.
  ProcessOptions processes;
  SSHGatewayOptions ssh;
};

// Installs every module on s. Sign-in hands out the first accepted key
// (any key when the server checks none) for org-1 "Acme".
void installPlatform(Server& s, const PlatformOptions& options);

}  // namespace kelvo::emulator
