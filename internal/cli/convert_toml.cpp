// The TOML reader of convert, in a file of its own: toml++ is header-only
// here and heavy to compile.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 1
#include "internal/base/tomlpp.h"

#include <fmt/format.h>

#include "internal/cli/convert.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"

namespace kelvo::cli {
namespace {

json::Value dateTimeValue(const std::string& utc) {
  return json::Value::binary(std::vector<std::uint8_t>(utc.begin(), utc.end()), kLegacyDateTime);
}

// A date-time in UTC: with its offset taken away, or read as UTC when it
// has none (a local date counts as its midnight), so the result never
// depends on the machine's time zone.
json::Value instantOf(const toml::date& d, const toml::time& t, std::int64_t offsetMinutes) {
  gotext::Instant i;
  i.seconds = gotext::daysFromCivil(d.year, d.month, d.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
              offsetMinutes * 60;
  i.nanos = static_cast<std::int32_t>(t.nanosecond);
  return dateTimeValue(gotext::formatRFC3339(i));
}

json::Value valueOf(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    json::Value out = json::Value::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = valueOf(v);
    return out;
  }
  if (const auto* a = n.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& v : *a) out.push_back(valueOf(v));
    return out;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  if (const auto* d = n.as_date()) return instantOf(d->get(), toml::time{}, 0);
  if (const auto* dt = n.as_date_time()) {
    const toml::date_time& v = dt->get();
    return instantOf(v.date, v.time, v.offset ? v.offset->minutes : 0);
  }
  return json::Value::binary({}, kLegacyTimeOfDay);
}

}  // namespace

Result<json::Value> decodeLegacyTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return valueOf(t);
  } catch (const toml::parse_error& e) {
    return fail(errorf("{} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column));
  }
}

}  // namespace kelvo::cli
