// The TOML edit of the installer, in a file of its own: toml++ is
// header-only here and heavy to compile. toml++ only reads; the table is
// written by our writer and appended, so the rest of the text stays as it
// was, comments and all.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include "internal/base/tomlpp.h"

#include <optional>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/mcp/install.h"

namespace kelvo::mcp {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A literal string in single quotes where TOML allows one, else a basic
// string with escapes. Bytes that are not UTF-8 are kept, so that the
// re-read of the whole text refuses them instead of a silent change.
void appendString(std::string& out, std::string_view s) {
  bool literal = s.find('\'') == std::string_view::npos;
  for (std::size_t i = 0; literal && i < s.size();) {
    auto r = gotext::decodeRune(s.substr(i));
    if ((r.rune == 0xFFFD && r.size == 1) || isControl(static_cast<unsigned char>(s[i]))) literal = false;
    i += r.size;
  }
  if (literal) {
    out += '\'';
    out += s;
    out += '\'';
    return;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (isControl(c)) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool bareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string tomlLines(const Entry& entry) {
  std::string out;
  for (const auto& [k, v] : entry.members) {
    if (bareKey(k)) {
      out += k;
    } else {
      appendString(out, k);
    }
    out += " = ";
    if (const auto* s = std::get_if<std::string>(&v)) {
      appendString(out, *s);
    } else {
      out += '[';
      const auto& list = std::get<std::vector<std::string>>(v);
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        appendString(out, list[i]);
      }
      out += ']';
    }
    out += '\n';
  }
  return out;
}

std::string cutTable(std::string_view text, std::string_view name) {
  std::string header = "[" + std::string(name) + "]";
  std::string sub = "[" + std::string(name) + ".";
  std::string out;
  bool inside = false;
  bool first = true;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view t = kelvo::trimSpace(line);
    if (!t.empty() && t.front() == '[') inside = t == header || t.starts_with(sub);
    if (!inside) {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

Result<std::pair<std::string, std::string>> editTOML(std::string_view old, std::string_view serversKey,
                                                     const Entry& entry, bool force) {
  auto doc = parse(old);
  if (!doc) return fail(newError("cannot parse the file as TOML; fix it and retry. It was not changed"));
  std::string lines = tomlLines(entry);
  std::string name = std::string(serversKey) + ".kelvo";
  std::string text(old);
  std::string status = "added";
  const toml::table* servers = (*doc)[serversKey].as_table();
  if (const toml::node* current = servers ? servers->get("kelvo") : nullptr) {
    // The entry as the reader gives it back once written, compared member
    // by member with what the file holds.
    auto normalized = parse(lines);
    if (normalized && current->is_table() && *current->as_table() == *normalized) {
      return std::pair{std::string(old), std::string("unchanged")};
    }
    if (!force) return fail(errAlreadyHas());
    text = cutTable(text, name);
    status = "updated";
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!kelvo::trimSpace(text).empty()) text += '\n';
  text += "[" + name + "]\n" + lines;
  if (!parse(text)) {
    return fail(errorf("cannot add a [{}] table to this file; add the connection by hand", name));
  }
  return std::pair{std::move(text), status};
}

}  // namespace kelvo::mcp
