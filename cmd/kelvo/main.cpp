// The kelvo program: reads the KELVO_ settings, builds the one App of the
// process with the operating system's streams and hooks, and exits with the
// code of its run.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/apierrors/apierrors.h"
#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/base/tempfiles.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/root.h"
#include "internal/sched/chain.h"
#include "internal/server/init.h"
#include "internal/snapshot/quarnel/crypto.h"

namespace {

// A descriptor 0, 1 or 2 that the parent closed would be handed to the next
// file kelvo opens (the interrupt pipe, a socket, the contexts file), and
// reading "stdin" or writing "stdout" would then touch that file. Each one
// that is closed is reopened on /dev/null first.
void reopenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR);
    if (got < 0) continue;
    if (got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// Memory holds the API key, grant credentials and repository keys: a crash
// must not write them into a core file, whatever limit the shell gave us. As
// ssh-agent does, the hard limit goes too, so nothing raises it again.
void writeNoCoreFiles() {
  struct rlimit none {};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo;
  writeNoCoreFiles();
  snapshot::quarnel::adviseHugePagesToOpenSSL();
  reopenClosedStandardStreams();
  // Every table of the API model and the server packages, once, before
  // anything else; a broken constant stops the program here.
  if (auto st = server::init(); !st) {
    std::fprintf(stderr, "fatal: %s\n", st.error().what().c_str());
    return 1;
  }
  apierrors::init();
  sched::init();

  auto env = cli::core::readEnv();
  if (!env) {
    std::fprintf(stderr, "Error: %s\n", env.error().what().c_str());
    return 2;
  }

  cli::core::App a;
  a.Streams.In = std::make_shared<FdReader>(STDIN_FILENO);
  a.Streams.Out = std::make_shared<FdWriter>(STDOUT_FILENO);
  a.Streams.ErrOut = std::make_shared<FdWriter>(STDERR_FILENO);
  a.Env = std::move(*env);
  a.Clock = realClock();
  a.Keyring = std::make_shared<cli::core::OSKeyring>();
  a.OpenBrowser = cli::core::openBrowser;
  a.IsTerminal = cli::core::isTerminal;
  a.LookPath = cli::core::lookPath;
  a.NewCommandTree = cli::newCommandTree;
  // A terminal that closes or a kill ends the run as Ctrl+C does (through the
  // interrupts below, so every clean-up runs); a second one ends kelvo at
  // once, still without leaving a temporary source archive behind.
  removeTempFilesOnSignals({SIGTERM, SIGHUP});
  auto [interrupts, release] = cli::core::notifyInterrupts();
  a.Interrupts = interrupts;
  a.ReleaseInterrupts = release;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = a.Run(Context::background(), args);
  // Threads of the clock and the signal feeder may still be parked; end the
  // process without running their owners' destructors.
  std::fflush(nullptr);
  std::_Exit(code & 0xff);
}
