#include "internal/events/events.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::events {

namespace {

refdata::Startup<refdata::Pattern> word("events");

}  // namespace

// "^[A-Z][A-Za-z0-9]{1,63}$", the bound checked apart (see billing's code).
bool isEventWord(std::string_view s) { return s.size() >= 2 && s.size() <= 64 && word.get().matches(s); }

Status init() {
  return word.init([] { return refdata::Pattern::compile("event word", "^[A-Z][A-Za-z0-9]+$"); });
}

}  // namespace kelvo::events
