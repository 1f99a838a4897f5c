/*
 * Ties JSON keys to caller variables through small readers and runs them over a parsed object.
 * readJSONObject parses the text, requires an object at the root and hands it to readFields, which
 * finds the reader for each member; an object reader calls readFields again with its own table.
 * The readers hold references, so the variables must outlive the table. Reading stops at the first
 * fault with earlier members already stored, so a caller that needs all or nothing reads into a
 * temporary.
 */
#include "internal/platform/config/jsonfields.h"

#include "internal/json/document.h"
#include "internal/json/splitter.h"

namespace kelvo::config {

namespace {

Status want(const char* key, const char* what) {
  return fail(newError(std::string("field \"") + key + "\": want " + what));
}

}  // namespace

bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

Field stringField(const char* key, std::string& out) {
  return {key, [key, &out](const json::Node& n) -> Status {
            if (!n.isString()) return want(key, "a string");
            out = std::string(n.str());
            return {};
          }};
}

Field int64Field(const char* key, std::int64_t& out) {
  return {key, [key, &out](const json::Node& n) -> Status {
            if (n.kind() != json::Node::Kind::Int) return want(key, "a whole number");
            out = n.intValue();
            return {};
          }};
}

Field int32Field(const char* key, std::int32_t& out) {
  return {key, [key, &out](const json::Node& n) -> Status {
            // Both bounds are tested on the 64-bit value before the cast, so 2147483648 is refused
            // instead of wrapping.
            if (n.kind() != json::Node::Kind::Int || n.intValue() < INT32_MIN || n.intValue() > INT32_MAX) {
              return want(key, "a 32-bit whole number");
            }
            out = static_cast<std::int32_t>(n.intValue());
            return {};
          }};
}

Field stringListField(const char* key, std::vector<std::string>& out) {
  return {key, [key, &out](const json::Node& n) -> Status {
            if (!n.isArray()) return want(key, "a list of strings");
            // Replaces what the variable held instead of appending; a bad item later in the list
            // leaves the items before it stored.
            out.clear();
            for (const auto& item : n.items()) {
              if (!item.isString()) return want(key, "a list of strings");
              out.emplace_back(item.str());
            }
            return {};
          }};
}

Field stringMapField(const char* key, std::map<std::string, std::string>& out) {
  return {key, [key, &out](const json::Node& n) -> Status {
            if (!n.isObject()) return want(key, "an object of strings");
            out.clear();
            for (const auto& m : n.members()) {
              if (!m.value.isString()) return want(key, "an object of strings");
              out[std::string(m.key.str())] = std::string(m.value.str());
            }
            return {};
          }};
}

Status readFields(const json::Node& obj, const Fields& fields);

// The table moves into the reader, so the nested readers live as long as it does. present is set
// before they run, so it is true for an empty object and stays true when a nested field fails.
Field objectField(const char* key, Fields fields, bool& present) {
  return {key, [key, fields = std::move(fields), &present](const json::Node& n) -> Status {
            if (!n.isObject()) return want(key, "an object");
            present = true;
            return readFields(n, fields);
          }};
}

Status readFields(const json::Node& obj, const Fields& fields) {
  for (const auto& m : obj.members()) {
    std::string_view key = m.key.str();
    const Field* f = nullptr;
    for (const auto& field : fields) {
      if (key == field.key) f = &field;
    }
    // The key is looked up before the null test, so an unknown key is refused even when its value
    // is null.
    if (f == nullptr) return fail(newError("unknown field \"" + std::string(key) + "\""));
    if (m.value.isNull()) continue;  // null leaves the field as it is
    if (auto st = f->read(m.value); !st) return st;
  }
  return {};
}

Status readJSONObject(std::string_view text, const Fields& fields, bool firstValueOnly) {
  std::string_view value = text;
  // Narrows value to the first JSON value, so that text after it never reaches the parser below.
  if (firstValueOnly) {
    json::StreamSplitter split(text);
    auto first = split.next();
    if (!first || !*first) return fail(newError("malformed JSON"));
    value = **first;
  }
  auto doc = json::parseDocument(value, json::ParseOptions{true});
  if (!doc) return fail(newError("malformed JSON"));
  const json::Node& root = (*doc)->root();
  if (!root.isObject()) return fail(newError("want a JSON object"));
  return readFields(root, fields);
}

}  // namespace kelvo::config
