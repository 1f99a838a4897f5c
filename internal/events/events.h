// The form of an event's reason word.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kelvo::events {

// An upper-case letter and 1 to 63 letters or digits ("Scheduled").
bool isEventWord(std::string_view s);

Status init();

}  // namespace kelvo::events
