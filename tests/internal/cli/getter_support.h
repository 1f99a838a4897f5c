// An App wired to a running platform emulator, with captured streams and a
// temporary home, for the tests of the session layer and its commands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/core/session.h"
#include "tests/platform/emulator.h"

namespace kelvo::cli::testing {

class EmulatedApp {
 public:
  // Starts an emulator accepting the key "k-alice" (user alice) and builds
  // an App whose environment points at it with that key.
  EmulatedApp();
  // The same with the emulator on the App's clock, and its options changed
  // by configure before it starts.
  explicit EmulatedApp(const std::function<void(emulator::Options&)>& configure);
  ~EmulatedApp();

  // The session the App resolves to (the emulator, the key, project "default").
  core::session sess() const;
  // Runs a fresh command tree with args (no plug-ins) and returns the code
  // exitCode gives.
  int run(const std::vector<std::string>& args);

  std::unique_ptr<emulator::Server> server;
  std::string home;
  core::App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

}  // namespace kelvo::cli::testing
