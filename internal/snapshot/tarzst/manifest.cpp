// The manifest of a tar-format snapshot as JSON.
#include <sstream>

#include <fmt/format.h>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/snapshot/tarzst/tarzst.h"

namespace kelvo::tarzst {

// Converts a snapshot manifest to JSON text and back. The encoder appends the keys by hand in a
// fixed order, so equal manifests give equal bytes. The decoder parses the text into a tree, then
// copies the fields it knows into a default manifest, so a missing key leaves its default and an
// unknown one is ignored.
std::string encodeManifest(const snapshot::Manifest& m) {
  std::string out = "{\"Format\":";
  json::appendString(out, m.Format);
  out += ",\"ID\":";
  json::appendString(out, m.ID);
  out += fmt::format(",\"Bytes\":{},\"Files\":{},\"Paths\":", m.Bytes, m.Files);
  if (m.Paths.empty()) {
    out += "null";
  } else {
    out += "[";
    for (std::size_t i = 0; i < m.Paths.size(); ++i) {
      if (i > 0) out += ",";
      json::appendString(out, m.Paths[i]);
    }
    out += "]";
  }
  out += ",\"SHA256\":";
  // The digest is raw bytes, which JSON strings cannot hold as they are; the decoder reverses this
  // step.
  json::appendString(out, codec::base64(m.SHA256));
  out += ",\"CreatedAt\":";
  json::appendString(out, gotext::formatRFC3339Nano(m.CreatedAt));
  out += "}";
  return out;
}

// Every failure comes back as a plain error; readManifest wraps it as a corrupt snapshot under its
// ID.
Result<snapshot::Manifest> decodeManifest(std::string_view text) {
  nlohmann::json v;
  try {
    // The first JSON value; what follows it is not read.
    std::istringstream in{std::string(text)};
    in >> v;
  } catch (const std::exception& e) {
    // Empty or cut-off text also ends here, because the parser throws on it.
    return fail(newError(e.what()));
  }
  if (!v.is_object()) return fail(newError("json: cannot unmarshal " + std::string(v.type_name()) + " into manifest"));
  snapshot::Manifest m;
  auto field = [](const std::string& want, const std::string& key) { return gotext::equalFold(want, key); };
  auto typeError = [](const std::string& key, const char* type) {
    return newError("json: cannot unmarshal into manifest field " + key + " of type " + type);
  };
  for (const auto& [key, val] : v.items()) {
    // Null keeps the default, so the null written for empty Paths reads back as an empty list.
    if (val.is_null()) continue;
    if (field("Format", key) || field("ID", key)) {
      if (!val.is_string()) return fail(typeError(key, "string"));
      (field("Format", key) ? m.Format : m.ID) = val.get<std::string>();
    } else if (field("Bytes", key) || field("Files", key)) {
      // Tests how the number was written, not its value: 3 passes, 3.0 is refused.
      if (!val.is_number_integer()) return fail(typeError(key, "int64"));
      (field("Bytes", key) ? m.Bytes : m.Files) = val.get<std::int64_t>();
    } else if (field("Paths", key)) {
      if (!val.is_array()) return fail(typeError(key, "[]string"));
      // Keys match in any letter case, so "Paths" and "paths" can both occur; the later one
      // replaces the list instead of extending it.
      m.Paths.clear();
      for (const auto& p : val) {
        if (!p.is_string()) return fail(typeError(key, "[]string"));
        m.Paths.push_back(p.get<std::string>());
      }
    } else if (field("SHA256", key)) {
      if (!val.is_string()) return fail(typeError(key, "[]uint8"));
      auto raw = codec::unbase64(val.get<std::string>());
      if (!raw) return fail(newError(raw.error().what()));
      m.SHA256 = std::move(*raw);
    } else if (field("CreatedAt", key)) {
      if (!val.is_string()) return fail(typeError(key, "time.Time"));
      auto t = gotext::parseRFC3339(val.get<std::string>());
      if (!t) return fail(t.error());
      m.CreatedAt = *t;
    }
  }
  return m;
}

}  // namespace kelvo::tarzst
