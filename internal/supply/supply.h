// The supply catalogue's fixed identifier of the offerings collection.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::supply {

// The URL the offerings collection is named after.
inline constexpr std::string_view kOfferingsURL = "https://kelvo.dev/offerings";
// The version-5 UUID of kOfferingsURL in the URL namespace.
const refdata::UUID& offeringsID();

Status init();

}  // namespace kelvo::supply
