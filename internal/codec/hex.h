// Hexadecimal, two digits a byte, with the rules of Go's encoding/hex.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/decoded.h"

namespace kelvo::codec {

// The digits by value; escapes (\x7f, \u00e9, %2F) take theirs from here.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// The value of the hex digit c (either case), or -1 when c is none.
int hexDigitValue(char c);

// Lower-case hex of bytes.
std::string hex(std::string_view bytes);
void appendHex(std::string& out, std::string_view bytes);

// The bytes of hex text, digits of either case. Refuses with Go's words:
// "encoding/hex: invalid byte: U+0067 'g'" for the first byte that is no
// digit, else "encoding/hex: odd length hex string".
Decoded unhex(std::string_view text);

}  // namespace kelvo::codec
