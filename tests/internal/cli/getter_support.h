// An App wired to a running platform emulator, with captured streams and a
// temporary home, for the tests of the session layer and its commands, and
// what those tests read of the emulator's journal and of the App's errors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// The requests of s's journal with this method and, when one is given, this
// path, in the order they came.
std::vector<emulator::Request> requestsTo(const emulator::Server& s, std::string_view method,
                                          std::string_view path = {});

// Whether s's journal holds a watch (a request with watch=true), on this
// path when one is given.
bool watchOpened(const emulator::Server& s, std::string_view path = {});

// text up to the request id the emulator's errors end with, which differs
// from run to run.
std::string withoutRequestId(std::string text);

}  // namespace kelvo::cli::testing
