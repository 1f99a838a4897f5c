// The kelvo program: reads the KELVO_ settings, builds the one App of the
// process with the operating system's streams and hooks, and exits with the
// code of its run.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "api/apierrors/apierrors.h"
#include "cmd/kelvo/system.h"
#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/interrupt.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/root.h"
#include "internal/sched/chain.h"
#include "internal/server/init.h"
#include "internal/snapshot/quarnel/crypto.h"

int main(int argc, char** argv) {
  using namespace kelvo;
  program::writeNoCoreFiles();
  snapshot::quarnel::adviseHugePagesToOpenSSL();
  program::reopenClosedStandardStreams();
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
  // Through the interrupts below, so every clean-up runs.
  program::removeTempFilesOnEndingSignals();
  auto [interrupts, release] = cli::core::notifyInterrupts();
  a.Interrupts = interrupts;
  a.ReleaseInterrupts = release;

  std::vector<std::string> args = program::arguments(argc, argv);
  int code = a.Run(Context::background(), args);
  // Threads of the clock and the signal feeder may still be parked; end the
  // process without running their owners' destructors.
  std::fflush(nullptr);
  std::_Exit(code & 0xff);
}
