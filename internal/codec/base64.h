// Base64 (RFC 4648) in the two alphabets the client speaks, with the rules of
// Go's encoding/base64, since every peer that writes it is a Go program or
// reads it as one.
//
// The one rule of the decoders is Go's DecodeString: CR and LF are skipped
// wherever they stand (so a PEM body or a folded YAML block reads whole);
// every other byte outside the alphabet, a misplaced or missing "=", and
// anything after the padding are refused with "illegal base64 data at input
// byte N", N as Go counts it. Bits left over in the last character are not
// checked (Go's default, not its Strict mode).
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/decoded.h"

namespace kelvo::codec {

// The standard alphabet ("+/") with "=" padding: Go's StdEncoding.
std::string base64(std::string_view bytes);
void appendBase64(std::string& out, std::string_view bytes);
// The standard alphabet without padding: Go's RawStdEncoding (OpenSSH's
// fingerprints).
std::string base64Raw(std::string_view bytes);
// The URL-safe alphabet ("-_") without padding: Go's RawURLEncoding.
std::string base64URL(std::string_view bytes);

// Standard alphabet, padding required.
Decoded unbase64(std::string_view text);
// URL-safe alphabet, no padding: "=" is refused like any other stray byte.
Decoded unbase64URL(std::string_view text);

}  // namespace kelvo::codec
