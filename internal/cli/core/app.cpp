#include "internal/cli/core/app.h"

#include <cstdlib>

#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/keyring.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli::core {

App::App() : ints(std::make_shared<interrupts>()) {}
App::~App() = default;

std::string App::home() const {
  if (!Home.empty()) return Home;
  // As Go's os.UserHomeDir: $HOME only, no fallback to the password file.
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  return ".";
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
