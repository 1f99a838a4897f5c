// Pieces of Go's JSON encoding that the writers of both tree types share.
// Private to the json library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::json::encoding {

// Go's appendString: quoted, short escapes, \u00XX for other controls,
// <, > and & escaped when escapeHTML, invalid UTF-8 as \ufffd, U+2028 and
// U+2029 escaped.
void appendString(std::string& out, std::string_view s, bool escapeHTML);
void appendInteger(std::string& out, std::int64_t v);
void appendInteger(std::string& out, std::uint64_t v);
// Go's float64 form; null for NaN and infinities.
void appendFloat(std::string& out, double v);

}  // namespace kelvo::json::encoding
