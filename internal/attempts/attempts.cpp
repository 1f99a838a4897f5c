/*
 * Builds the path numbers and the protocol errors at start-up and then serves them read-only.
 */
#include "internal/attempts/attempts.h"

#include <vector>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::attempts {

namespace {

struct Tables {
  std::map<Path, int> paths;
  std::vector<Error> errors;
};

refdata::Startup<Tables> tables("attempts");

}  // namespace

const std::map<Path, int>& paths() { return tables.get().paths; }
// An index outside 0 to 11 throws std::out_of_range; a negative one becomes a huge unsigned value
// in the cast.
const Error& protocolError(int i) { return tables.get().errors.at(static_cast<std::size_t>(i)); }

Status init() {
  return tables.init([]() -> Result<Tables> {
    Tables t;
    t.paths = {{"Private", 0}, {"Public", 1}, {"Direct", 2}, {"Relayed", 3}, {"SSH", 4}};
    // The position is the index protocolError takes, "fenced" 0 to "node session closed" 11, so
    // inserting or reordering changes what existing callers get.
    for (const char* text :
         {"fenced", "attempt terminal", "not the winning allocation", "stale checkpoint sequence",
          "credential invalid, expired or revoked", "unsupported agent version", "protocol violation",
          "not found", "egress quota exceeded", "rate limited", "node stream not on this replica",
          "node session closed"}) {
      t.errors.push_back(newError(text));
    }
    return t;
  });
}

}  // namespace kelvo::attempts
