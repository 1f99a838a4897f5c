#include "internal/proc/proc.h"

#include "internal/proc/system.h"

namespace kelvo::proc {

int ExitStatus::shellCode() const { return exited() ? code : 128 + signal; }

std::string ExitStatus::text() const {
  if (exited()) return "exit status " + std::to_string(code);
  std::string s = "signal: " + detail::signalName(signal);
  if (coreDumped) s += " (core dumped)";
  return s;
}

Status detail::checkDetachable(const Options& opts) {
  if ((opts.in && opts.in->fd() < 0) || (opts.out && opts.out->fd() < 0) || (opts.err && opts.err->fd() < 0)) {
    return fail(newError("exec: a detached program takes no piped stream"));
  }
  return {};
}

}  // namespace kelvo::proc
