#include "internal/events/events.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::events {

namespace {

refdata::Startup<refdata::Pattern> word("events");

}  // namespace

bool isEventWord(std::string_view s) { return word.get().matches(s); }

Status init() {
  return word.init([] { return refdata::Pattern::compile("event word", "^[A-Z][A-Za-z0-9]{1,63}$"); });
}

}  // namespace kelvo::events
