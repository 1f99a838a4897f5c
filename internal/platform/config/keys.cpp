/*
 * Turns the text of settings into typed values, with one convert overload per field type, picked
 * by the type of the member that key() binds. Each failure gives a reason without the text, since
 * bindKey decides whether the value may be shown. Faults joins the messages of a check into one
 * error.
 */
#include "internal/platform/config/keys.h"

#include "internal/gotext/gotext.h"

namespace kelvo::config {

namespace {

// The reason of a strconv error without its `parsing "..."` part, which
// would quote the value.
std::string reason(const Error& e) {
  std::string t = e.what();
  // Searches from the end: `parsing "300": value out of range` becomes `value out of range`.
  auto colon = t.rfind(": ");
  return colon == std::string::npos ? t : t.substr(colon + 2);
}

}  // namespace

Status convert(std::string_view text, std::string& out) {
  out = std::string(text);
  return {};
}

Status convert(std::string_view text, std::int32_t& out) {
  // Decimal only: no base prefixes or underscores in settings.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A sign counts only at index 0. Empty text and a lone sign pass this loop and are left to
    // parseInt.
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && (c == '-' || c == '+')))) return fail(newError("invalid syntax"));
  }
  auto v = gotext::parseInt(text, 32);
  if (!v) return fail(newError(reason(v.error())));
  out = static_cast<std::int32_t>(*v);
  return {};
}

Status convert(std::string_view text, std::int64_t& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (i == 0 && (c == '-' || c == '+')))) return fail(newError("invalid syntax"));
  }
  auto v = gotext::parseInt(text, 64);
  if (!v) return fail(newError(reason(v.error())));
  out = *v;
  return {};
}

Status convert(std::string_view text, bool& out) {
  // strconv.ParseBool's spellings.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      out = true;
      return {};
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      out = false;
      return {};
    }
  }
  return fail(newError("invalid syntax"));
}

Status convert(std::string_view text, LogLevel& out) {
  static constexpr std::pair<const char*, LogLevel> names[] = {
      {"debug", LogLevel::Debug}, {"info", LogLevel::Info}, {"warn", LogLevel::Warn}, {"error", LogLevel::Error}};
  for (auto [name, level] : names) {
    if (gotext::equalFold(text, name)) {
      out = level;
      return {};
    }
  }
  return fail(newError("unknown log level name"));
}

// Items are kept as written, without trimming: `a,,b` gives `a`, an empty string and `b`. Empty
// text would give one empty item, but bindKey replaces an empty variable by the default or skips
// it.
Status convert(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

Status Faults::status() const {
  // No lines means success, so a check can end by returning status() without testing empty()
  // first.
  if (lines_.empty()) return {};
  std::string text;
  for (const auto& l : lines_) {
    if (!text.empty()) text += "\n";
    text += l;
  }
  return fail(newError(std::move(text)));
}

}  // namespace kelvo::config
