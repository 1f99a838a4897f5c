// JSON in Go's encoding/json form. Trees are nlohmann-json values: Value keeps
// object keys sorted (Go maps), Ordered keeps insertion order (typed records
// in declaration order). Parsing is nlohmann's; writing is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kelvo::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

struct WriteOptions {
  // "" writes compact JSON (json.Marshal); "  " or "    " indent as
  // json.MarshalIndent(v, prefix, indent).
  std::string indent;
  std::string prefix;
  // Escape <, > and & as \u003c, \u003e, \u0026 (Go's default).
  bool escapeHTML = true;
};

// Go's output: integers as integers, floats in Go's shortest form, invalid
// UTF-8 as \ufffd, U+2028/U+2029 escaped, \b and \f short (Go 1.22+). NaN and
// infinities, which Go refuses, are written as null. No trailing newline.
std::string write(const Value& v, const WriteOptions& o = {});
std::string write(const Ordered& v, const WriteOptions& o = {});
// MarshalIndent with two blanks (kubectl's -o json uses four).
inline std::string writeIndented(const Value& v) { return write(v, WriteOptions{"  ", "", true}); }
// json.Marshal's refusal of what write() turns into null: the first NaN or
// infinity in v (members in key order) fails with "json: unsupported
// value: +Inf" (-Inf, NaN); every other tree passes.
Status checkFinite(const Value& v);

// Appends one JSON string (Go's escaping, as write() does) or one float in
// Go's shortest form, for writers that build JSON text themselves.
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);
void appendFloat(std::string& out, double v);
// Appends bytes as one JSON string of standard Base64 with padding.
void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes);

// Parses one JSON text. Errors read like Go's: "invalid character 'x' looking
// for beginning of value", "unexpected end of JSON input".
Result<Value> parse(std::string_view text);
Result<Ordered> parseOrdered(std::string_view text);

// A Value with the keys of an Ordered (and back).
Value toValue(const Ordered& o);
Ordered toOrdered(const Value& v);

}  // namespace kelvo::json
