// Plain scalars as the reader resolves them and as the writer must guard
// them: go-yaml v2's resolution of untagged plain scalars, and what other
// YAML 1.1 readers take for another type. Shared by the reader (decode.cpp)
// and the writer (emit.cpp) only; others use yaml.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::yaml {

inline constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kStr = "!!str", kInt = "!!int", kFloat = "!!float", kBool = "!!bool",
                                  kNull = "!!null", kTimestamp = "!!timestamp", kBinary = "!!binary",
                                  kMerge = "!!merge";

// An error as go-yaml words it: "yaml: " and the problem.
inline Error yamlError(std::string_view problem) { return newError("yaml: " + std::string(problem)); }

enum class Kind { Str, Null, Bool, Int, Uint, Float, Timestamp, Merge };

struct Resolved {
  Kind kind = Kind::Str;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// strconv.ParseUint(s, 0, 64) over text without underscores: 0x, 0o, 0b
// prefixes and a leading 0 for octal.
std::optional<uint64_t> parseGoUint(std::string_view s);
// strconv.ParseInt(s, 0, 64) over text without underscores.
std::optional<int64_t> parseGoInt(std::string_view s);

// resolve(tag, s) of go-yaml v2 for an untagged plain scalar (tag "") or one
// of the resolvable tags.
Resolved resolvePlain(std::string_view in, std::string_view tag = "");

// True when s as a plain scalar reads back as something other than the
// string s: under go-yaml's resolution, or under YAML 1.1's types as other
// readers apply them (base 60 numbers, the patterns of integers, floats and
// timestamps, and the keys "<<" and "=", merge and value, which PyYAML's
// safe loader refuses).
bool readsAsAnotherType(std::string_view s);

// The short tag of a kind ("!!int" for Int and Uint), and a tag in short
// form ("tag:yaml.org,2002:str" as "!!str"; others as they are).
const char* tagName(Kind k);
std::string shortTag(std::string_view tag);

}  // namespace kelvo::yaml
