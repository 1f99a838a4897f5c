/*
 * Looks a mode up in spec.Modes; an empty list gives false.
 */
#include "api/kelvo/v1/environment.h"

#include <algorithm>

namespace kelvo::api::v1 {

bool Environment::HasMode(std::string_view mode) const {
  return std::find(spec.Modes.begin(), spec.Modes.end(), mode) != spec.Modes.end();
}

}  // namespace kelvo::api::v1
