/*
 * Holds the parts of Child and ExitStatus that need no system calls, leaving the ending of a child
 * to endUnlessWaited.
 */
#include "internal/proc/proc.h"

#include "internal/proc/system.h"

namespace kelvo::proc {

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child must end before its state is replaced; the self-check above keeps a self-move
    // from killing it.
    endUnlessWaited();
    s_ = std::move(other.s_);
  }
  return *this;
}

Child::~Child() { endUnlessWaited(); }

// Signal 9 gives 137.
int ExitStatus::shellCode() const { return exited() ? code : 128 + signal; }

std::string ExitStatus::text() const {
  if (exited()) return "exit status " + std::to_string(code);
  std::string s = "signal: " + detail::signalName(signal);
  if (coreDumped) s += " (core dumped)";
  return s;
}

Status detail::checkDetachable(const Options& opts) {
  // A negative fd means a pipe; null streams pass, being inherited.
  if ((opts.in && opts.in->fd() < 0) || (opts.out && opts.out->fd() < 0) || (opts.err && opts.err->fd() < 0)) {
    return fail(newError("exec: a detached program takes no piped stream"));
  }
  return {};
}

}  // namespace kelvo::proc
