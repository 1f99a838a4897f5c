#include "internal/cli/core/app.h"

#include <cstdlib>
#include <exception>

#include "internal/cli/core/contexts.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/keyring.h"
#include "internal/cli/core/plugin.h"
#include "internal/command/command.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli::core {

App::App() : ints(std::make_shared<interrupts>()) {}
App::~App() = default;

std::string App::home() const {
  if (!Home.empty()) return Home;
  std::string h = systemHome();
  return h.empty() ? "." : h;
}

printers::Sink App::outSink() const {
  return Streams.Out && IsTerminal && IsTerminal(Streams.Out->fd()) ? printers::Sink::terminal : printers::Sink::file;
}

printers::Sink App::errSink() const {
  return Streams.ErrOut && IsTerminal && IsTerminal(Streams.ErrOut->fd()) ? printers::Sink::terminal : printers::Sink::file;
}

std::string App::kelvoDir() const {
  std::string h = home();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == ".") return ".kelvo";
  if (h == "/") return "/.kelvo";
  return h + "/.kelvo";
}

std::shared_ptr<const kube::apiStatus> App::lastFailure() const {
  std::lock_guard lk(lastFailMu_);
  return lastFail;
}

void App::setLastFailure(std::shared_ptr<const kube::apiStatus> st) {
  std::lock_guard lk(lastFailMu_);
  lastFail = std::move(st);
}

namespace {

// A library exception that escaped a command still ends as one printed error.
Status guarded(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail(newError(e.what()));
  } catch (...) {
    return fail(newError("unexpected failure"));
  }
}

}  // namespace

int App::Run(const kelvo::Context& parent, const std::vector<std::string>& args) {
  // Our API client layers do no logging of their own, so there is nothing to
  // silence before the run starts.
  auto [ctx, stop] = interruptible(parent);
  std::optional<int> code;
  Status result;
  {
    warnLegacy(*this);
    commandTree tree = NewCommandTree(*this);
    command::Command& root = *tree.root;
    root.setIn(*Streams.In);
    root.setOut(*Streams.Out);
    root.setErr(*Streams.ErrOut);
    if (auto [pluginCode, handled] = runPlugin(*this, root, args); handled) {
      code = pluginCode;
    } else if (auto runner = tree.shortcut ? tree.shortcut(args) : nullptr) {
      result = guarded([&] { return runner(ctx); });
    } else {
      result = guarded([&] { return root.execute(ctx, args); });
    }
  }
  // Stopped before the outcome is read: a Ctrl+C that no watcher saw yet
  // still counts, and reading the run context starts nothing any more.
  stop();
  return code ? *code : exitCode(ctx, result);
}

std::unique_ptr<command::Command> App::Command() { return NewCommandTree(*this).root; }

int App::exitCode(const kelvo::Context& runCtx, const Status& result) {
  // An interrupted run ends silently, whatever the command made of it.
  if (int sig = endSignalOf(runCtx); sig != 0) return 128 + sig;
  if (wasInterrupted(runCtx)) return 130;
  if (result) return 0;
  const Error& err = result.error();
  if (const exitError* e = err.as<exitError>()) {
    if (e->err()) printError(*this, *e->err());
    return e->code();
  }
  printError(*this, err);
  if (err.as<usageError>() != nullptr || isUsageMessage(err.what())) return 2;
  return 1;
}

}  // namespace kelvo::cli::core
