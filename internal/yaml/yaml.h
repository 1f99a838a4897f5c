// YAML on libyaml: streams of documents read into JSON trees with YAML 1.1
// resolution of plain scalars, and JSON trees written in go-yaml v2 style.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/json.h"

namespace kelvo::json {
class Node;
class TextBuffer;
}

namespace kelvo::yaml {

// Every document of the stream, in order; empty documents are skipped.
// Errors carry libyaml's problem with its line as go-yaml reports it
// ("yaml: line 3: mapping values are not allowed in this context"); aliases
// that expand out of proportion fail with "yaml: document contains excessive
// aliasing".
Result<std::vector<json::Value>> parseAll(std::string_view text);
// The first document only, as go-yaml's Unmarshal reads it (later documents
// are not read); an empty input or empty first document gives null.
Result<json::Value> parse(std::string_view text);

// go-yaml v2 style: two-space indent, sequences not indented under their key,
// strings quoted whenever a plain scalar would read back as another type
// (yes, no, on, off, y, n, true, null, ~, 123, 0x1f, 1e3, 1:20, "", and what
// other YAML 1.1 readers take for a type: <<, =, 0x_, 2001-02-30), literal
// blocks for multi-line strings, long plain lines folded at 80 columns. What
// no YAML reader takes raw (C0 and C1 controls but line feed, DEL, a BOM,
// U+FFFE, U+FFFF) and the line breaks U+2028 and U+2029 are escaped in a
// double-quoted scalar, which then replaces a literal block too.
// Value keys come out sorted the way go-yaml sorts map keys (digit runs by
// number: a9 before a10), Ordered keys in their order. Ends with a newline.
std::string write(const json::Value& v);
std::string write(const json::Ordered& v);
// The same of a node, which must not be nested deeper than kMaxDepth (a
// name of its own: nlohmann trees convert to anything).
std::string writeNode(const json::Node& v);
// The same appended to out.
void writeNode(json::TextBuffer& out, const json::Node& v);
// The deepest nesting of sequences and mappings the reader takes: deeper
// input would exhaust the stack of the recursive decoder (and of every
// recursive walk over the tree after it); real documents stay far below.
inline constexpr std::size_t kMaxDepth = 1000;
// The same streamed to w in pieces. A tree nested deeper than the reader
// allows fails with "yaml: exceeded max depth of 1000" before anything is
// written.
Status write(Writer& w, const json::Node& v);
Status write(Writer& w, const json::Value& v);

// True when s written as a plain scalar in block context would not read back
// as the string s, under go-yaml or another YAML 1.1 reader (write quotes
// exactly these strings).
bool needsQuotes(std::string_view s);

}  // namespace kelvo::yaml
