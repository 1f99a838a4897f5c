// The JSON edit of the installer: the configuration read as an object of
// raw members, so that only the top level and the servers object are
// rewritten and every other value keeps its text and member order.
#include <map>

#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/json/compact.h"
#include "internal/json/json.h"
#include "internal/mcp/install.h"
#include "internal/mcp/tooldef.h"

namespace kelvo::mcp {

namespace {

// An object of compact members, keys sorted, as Go marshals a map of raw
// messages.
Result<std::string> objectOf(const memberMap& m) {
  std::string out = "{";
  for (const auto& [k, raw] : m) {
    // The opening brace alone gives size 1, so a comma goes only before the second and later
    // members.
    if (out.size() > 1) out += ',';
    json::appendString(out, k);
    out += ':';
    // The value is still raw text from the file here, and indent below relies on compact input; a
    // value that cannot be compacted fails the edit.
    auto value = json::compact(raw);
    if (!value) return fail(value.error());
    out += *value;
  }
  out += '}';
  return out;
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// Go's json.Indent of compact JSON with two blanks per level: empty objects
// and arrays stay "{}" and "[]", a blank follows every colon.
std::string indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  // Set after an opening bracket and settled by the next character, which shows whether the
  // container is empty: {} stays on one line, while in {"a":1} the 'a' member moves to a new line
  // at depth 1.
  bool needIndent = false;
  bool inString = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      // An escape is copied as a pair, so the quote in \" does not end the string and the brackets
      // and commas after it stay plain text.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set, the flag means nothing followed the opening bracket, so depth was not raised
        // and must not be lowered.
        if (needIndent) {
          needIndent = false;
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Keeps the order of entry.members and does not sort. The local entry with an empty program gives
// {"args":["mcp"],"command":"kelvo"}.
std::string entryJSON(const Entry& entry) {
  std::string out = "{";
  for (const auto& [k, v] : entry.members) {
    if (out.size() > 1) out += ',';
    json::appendString(out, k);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&v)) {
      json::appendString(out, *s);
    } else {
      out += '[';
      const auto& list = std::get<std::vector<std::string>>(v);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        json::appendString(out, list[i]);
      }
      out += ']';
    }
  }
  out += '}';
  return out;
}

}  // namespace

// Text that does not parse equals nothing, not even itself, so a broken value is not mistaken for
// an unchanged one.
bool sameJSON(std::string_view a, std::string_view b) {
  auto x = json::parse(a);
  auto y = json::parse(b);
  return x && y && *x == *y;
}

Result<std::pair<std::string, std::string>> editJSON(std::string_view old, std::string_view serversKey,
                                                     const Entry& entry, bool force) {
  std::string_view text = old;
  // A UTF-8 byte order mark is left out of the edited text, but stays in old when that is returned
  // unchanged.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  text = kelvo::trimSpace(text);
  memberMap top;
  // An empty or blank file counts as an empty object, so a first install needs no existing
  // content.
  if (!text.empty()) {
    auto parsed = memberMapOf(text);
    if (!parsed) return fail(newError("cannot parse the file as JSON; fix it and retry. It was not changed"));
    top = std::move(*parsed);
  }
  memberMap servers;
  std::string key(serversKey);
  if (auto it = top.find(key); it != top.end()) {
    auto parsed = memberMapOf(it->second);
    if (!parsed) return fail(errorf("{} is not an object; it was not changed", key));
    servers = std::move(*parsed);
  }
  std::string fresh = entryJSON(entry);
  std::string status = "added";
  if (auto it = servers.find("kelvo"); it != servers.end()) {
    // Tested before force, so a repeated install returns old byte for byte, without reindenting
    // it, even when forced.
    if (sameJSON(it->second, fresh)) return std::pair{std::string(old), std::string("unchanged")};
    if (!force) return fail(errAlreadyHas());
    status = "updated";
  }
  servers["kelvo"] = fresh;
  auto serversText = objectOf(servers);
  if (!serversText) return fail(serversText.error());
  // Creates the servers object when the key was missing, else replaces it with the old servers
  // plus the new entry.
  top[key] = *serversText;
  auto whole = objectOf(top);
  if (!whole) return fail(whole.error());
  return std::pair{indent(*whole) + "\n", status};
}

}  // namespace kelvo::mcp
