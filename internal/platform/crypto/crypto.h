// The platform's text form of random and derived bytes: Base32 with the
// lower-case alphabet "abcdefghijklmnopqrstuvwxyz234567" and no padding.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::crypto {

std::string encodeBase32(std::string_view bytes);
// "illegal base32 data at input byte N" for characters outside the alphabet
// or a length no encoding produces.
Result<std::string> decodeBase32(std::string_view text);

Status init();

}  // namespace kelvo::crypto
