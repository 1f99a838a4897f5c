/*
 * init() parses the fixed UUID text into a file-local holder; offeringsID() reads it, so init()
 * comes first.
 */
#include "internal/supply/supply.h"

namespace kelvo::supply {

namespace {

refdata::Startup<refdata::UUID> offerings("supply");

}  // namespace

const refdata::UUID& offeringsID() { return offerings.get(); }

Status init() {
  return offerings.init([]() -> Result<refdata::UUID> {
    return refdata::parseUUID(kOfferingsID);
  });
}

}  // namespace kelvo::supply
