// Server JSON passed on as received, the way Go's json.Encoder writes a
// json.RawMessage. Apart from json.h so its many includers do not rebuild.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::json {

// Go's json.Compact of one JSON text, as json.Encoder writes a RawMessage:
// blanks between tokens dropped, member order, duplicates and number text
// kept, and with escapeHTML <, > and & as \u003c, \u003e, \u0026 and
// U+2028, U+2029 as \u2028, \u2029. Fails with parse()'s error on a text
// that is not JSON.
Result<std::string> compact(std::string_view text, bool escapeHTML = true);

}  // namespace kelvo::json
