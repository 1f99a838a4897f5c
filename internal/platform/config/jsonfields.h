// Reading the JSON-valued settings into their records, as Go's decoder with
// unknown fields refused reads them; messages never quote the value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::json {
class Node;
}

namespace kelvo::config {

struct Field {
  const char* key;
  std::function<Status(const json::Node&)> read;
};
using Fields = std::vector<Field>;

Field stringField(const char* key, std::string& out);
Field int64Field(const char* key, std::int64_t& out);
Field int32Field(const char* key, std::int32_t& out);
Field stringListField(const char* key, std::vector<std::string>& out);
Field stringMapField(const char* key, std::map<std::string, std::string>& out);
// A nested object read by its own fields; present is set when it is there.
Field objectField(const char* key, Fields fields, bool& present);

// Parses text as one JSON object into fields. With firstValueOnly, text
// after the first value is not examined; otherwise only white space may
// follow. Errors: "malformed JSON", "want a JSON object",
// `unknown field "k"`, `field "k": want a string` and the like.
Status readJSONObject(std::string_view text, const Fields& fields, bool firstValueOnly);

// True for text that is empty or only white space.
bool blank(std::string_view text);

}  // namespace kelvo::config
