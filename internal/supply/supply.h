// The supply catalogue's fixed identifier of the offerings collection.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::supply {

// The URL the offerings collection is named after.
inline constexpr std::string_view kOfferingsURL = "https://kelvo.dev/offerings";
// The version-5 UUID of kOfferingsURL in the URL namespace, written out
// (deriving it would load a digest provider at every start).
inline constexpr std::string_view kOfferingsID = "1ec8e51e-b1c1-5d52-9572-11aec467e880";
const refdata::UUID& offeringsID();

Status init();

}  // namespace kelvo::supply
