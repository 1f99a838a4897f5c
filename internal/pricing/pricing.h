// The price list's naming rules: CPU offerings and the units of metered keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace kelvo::pricing {

// "cpu-<vCPUs>x<GiB>", both positive whole numbers without leading zeros.
bool isCPUOffering(std::string_view name);
// A unit key to its (meter, unit) texts: "audioHour" → ("audio", "audio minute").
const std::map<std::string, std::pair<std::string, std::string>>& units();

Status init();

}  // namespace kelvo::pricing
