// The naming rules of the platform's registered kinds and their plurals.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::kinds {

// The plurals English rules would get wrong ("DevBox" → "devboxes").
const std::map<std::string, std::string>& irregularPlurals();
// "^[A-Z][A-Za-z0-9]*$" and "^[a-z][a-z0-9]*$".
bool isKindName(std::string_view s);
bool isPlural(std::string_view s);

Status init();

}  // namespace kelvo::kinds
