// YAML on libyaml: streams of documents read into JSON trees with YAML 1.1
// resolution of plain scalars, and JSON trees written in go-yaml v2 style.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace kelvo::yaml {

// Every document of the stream, in order; empty documents are skipped.
// Errors carry libyaml's problem with line and column ("yaml: line 3: ...").
Result<std::vector<json::Value>> parseAll(std::string_view text);
// Exactly one document (an empty input gives null).
Result<json::Value> parse(std::string_view text);

// go-yaml v2 style: two-space indent, sequences not indented under their key,
// strings quoted whenever a plain scalar would read back as another type
// (yes, no, on, off, y, n, true, null, ~, 123, 0x1f, 1e3, 1:20, ""), literal
// blocks for multi-line strings. Value keys come out sorted, Ordered keys in
// their order. Ends with a newline.
std::string write(const json::Value& v);
std::string write(const json::Ordered& v);

// True when the plain scalar s would not read back as the string s.
bool needsQuotes(std::string_view s);

}  // namespace kelvo::yaml
