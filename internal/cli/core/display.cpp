/*
 * Turns server objects held as JSON into the short texts that commands print, and writes whole
 * values as JSON or YAML. The line builders read through field, mapAt and stringAt, which turn an
 * absent or mistyped entry into null or empty, so a builder drops that piece or prints a fallback
 * instead of failing. Functions that parse, call the server or write return a Result or Status,
 * except newestAttempt, which folds its failures into "nothing". No state is kept between calls,
 * so no order of calls is needed.
 */
#include "internal/cli/core/display.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/getter.h"
#include "internal/codec/hex.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/ids/ids.h"
#include "internal/yaml/yaml.h"

namespace kelvo::cli::core {

namespace {

using Value = nlohmann::json;

// Both separators take more than one byte in UTF-8, so code that trims one must use its size() and
// not assume a single character.
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kDash = "\u2013";

// Unstructured reads: a field that is absent or of another type reads as
// empty.
const Value* field(const Value& obj, std::string_view key) {
  // The pointer returned refers into obj and holds only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Value& mapAt(const Value& obj, std::string_view key) {
  // One shared empty object stands in for whatever is missing, which lets calls nest without null
  // checks, as in mapAt(mapAt(item, "status"), "user"). The result may refer into obj, so obj must
  // outlive it.
  static const Value empty = Value::object();
  const Value* f = field(obj, key);
  return f != nullptr && f->is_object() ? *f : empty;
}

std::string stringAt(const Value& obj, std::string_view key) {
  const Value* f = field(obj, key);
  return f != nullptr && f->is_string() ? f->get<std::string>() : std::string();
}

// A number in its shortest decimal form (never an exponent), a string as
// itself, a boolean as true/false; nothing for other values.
std::optional<std::string> scalarText(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // This test must precede the next one: is_number_integer is also true for unsigned values, and
  // reading 18446744073709551615 as int64_t would print -1.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Infinities and NaN have no decimal digits, so they leave before the fixed-point format.
    if (!std::isfinite(d)) return gotext::formatFloatV(d);
    return gotext::formatFloat(d, 'f', -1);
  }
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return std::nullopt;
}

// A timestamp that is missing, not a string or not RFC 3339 gives nothing, so newestOf ranks all
// three alike as undated.
std::optional<TimePoint> creationTime(const Value& item) {
  std::string ts = stringAt(mapAt(item, "metadata"), "creationTimestamp");
  if (ts.empty()) return std::nullopt;
  auto t = gotext::parseRFC3339(ts);
  if (!t) return std::nullopt;
  return *t;
}

// The four accepted text forms of a UUID.
std::optional<ids::UUID> parseUUID(std::string_view s) {
  // Length alone picks the form: 45 characters for the URN, 38 for braces. Both leave 36, which
  // then go through the hyphenated check, so a prefix or braces around 32 bare digits is refused.
  if (s.size() == 36 + 9) {
    if (!gotext::equalFold(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison checks both directions: a hyphen is required at these four positions and
      // refused at every other. Passing it leaves exactly 32 characters in digits.
      if (hyphen != (s[i] == '-')) return std::nullopt;
      if (!hyphen) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  ids::UUID u{};
  for (std::size_t i = 0; i < u.size(); ++i) {
    // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167. A negative digit
    // value marks a character that is not hexadecimal.
    int hi = codec::hexDigitValue(digits[2 * i]), lo = codec::hexDigitValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

// Ties together the key of a segment's amount, the word printed for it, and the spelling looked up
// in coveredByKelvo.
struct segmentRow {
  std::string_view field, label, segment;
};

// The order of the rows is the order in which segmentLine prints them.
constexpr std::array<segmentRow, 4> kSegments{{
    {"bootUSD", "boot", "Boot"},
    {"runningUSD", "running", "Running"},
    {"restoreUSD", "restore", "Restore"},
    {"teardownUSD", "teardown", "Teardown"},
}};

// Whether an amount is other than zero, judged only by its digits: signs,
// zeros and the point removed from both ends leave nothing for a zero.
bool nonZero(std::string_view v) {
  // "-0.00" and "" have no character outside the set and count as zero; "0.05" stops at the 5 and
  // does not.
  constexpr std::string_view cut = "-+0.";
  auto b = v.find_first_not_of(cut);
  return b != std::string_view::npos;
}

}  // namespace

kube::QueryValues target::query(kube::QueryValues q) const {
  auto set = [&q](const std::string& key, std::string value) {
    // Erasing every earlier pair of the key before appending leaves it in the query exactly once,
    // at the end.
    std::erase_if(q, [&key](const auto& kv) { return kv.first == key; });
    q.emplace_back(key, std::move(value));
  };
  // Index 0 is a real member and is sent; only negative values mean "not given".
  if (index >= 0) set("index", std::to_string(index));
  if (!rank.empty()) set("rank", rank);
  return q;
}

void target::registerFlags(command::Command& cmd) {
  // The defaults given here, -1 and the empty text, are the values query leaves out, so a flag not
  // used adds no key.
  cmd.flags().intVar(index, "index", "", -1, "Job index (Indexed Jobs)");
  cmd.flags().stringVar(rank, "rank", "", "", "Gang member rank (default 0)");
}

bool hasAttempts(std::string_view kind) {
  // The transparent comparator lets a string_view be looked up without building a string. The
  // match is case-sensitive.
  static const std::set<std::string, std::less<>> kinds{"Job", "Sandbox", "Workspace", "Agent", "Image", "Volume"};
  return kinds.find(kind) != kinds.end();
}

std::string attemptSelector(std::string_view kind, std::string_view name) {
  return "kelvo.dev/" + asciiLower(kind) + "=" + std::string(name);
}

std::optional<Value> newestOf(const Value& list) {
  const Value* items = field(list, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  // best and bestTime change together; best set with bestTime empty means an undated item is held,
  // which any dated one displaces. For items undated, 10:00, 10:00 the first is taken, the second
  // replaces it, and the third loses because it is not strictly newer.
  const Value* best = nullptr;
  std::optional<TimePoint> bestTime;
  for (const Value& item : *items) {
    if (!item.is_object()) continue;
    auto t = creationTime(item);
    // A missing time is the earliest of all, so it never displaces a choice.
    if (best == nullptr || (t && (!bestTime || *t > *bestTime))) {
      best = &item;
      bestTime = t;
    }
  }
  if (best == nullptr) return std::nullopt;
  // best points into list, so a copy is returned that can outlive the reply.
  return *best;
}

std::optional<Value> newestAttempt(const Context& ctx, const Value& obj,
                                   const std::function<Result<kube::RESTMapping>()>& attempts,
                                   const std::function<Result<kube::DynamicClient>()>& dynamic) {
  std::string kind = stringAt(obj, "kind");
  if (!hasAttempts(kind)) return std::nullopt;
  // The mapping comes before the client, so when it fails no client is asked for.
  auto mapping = attempts();
  if (!mapping) return std::nullopt;
  auto client = dynamic();
  if (!client) return std::nullopt;
  const Value& meta = mapAt(obj, "metadata");
  kube::ListOptions opts;
  opts.labelSelector = attemptSelector(kind, stringAt(meta, "name"));
  auto list = client->resource(*mapping, stringAt(meta, "namespace")).list(ctx, opts);
  if (!list) return std::nullopt;
  return newestOf(*list);
}

std::optional<Value> newestAttempt(App&, const Context& ctx, getter& g, const Value& obj) {
  // The lambdas defer both calls on g until the kind has passed its check. They hold g by
  // reference, and only for this call.
  return newestAttempt(
      ctx, obj, [&] { return g.resourceFor("attempts"); }, [&] { return g.dynamic(); });
}

// Pieces appear in a fixed order: topology, cost, cold start, hold, blocking reasons, warnings.
// Each is left out when its source is missing.
std::string estimateLine(const Value& estimate) {
  if (!estimate.is_object()) return "no estimate";
  std::vector<std::string> pieces;

  if (const Value* topo = field(estimate, "topology"); topo != nullptr && topo->is_object()) {
    // Counts are compared as text after scalarText, so 1 and 1.0 both read "1" and take the
    // singular. A missing count shows as "?".
    std::string nodes = scalarText(field(*topo, "nodes")).value_or("?");
    std::string gpus = scalarText(field(*topo, "gpusPerNode")).value_or("?");
    pieces.push_back(fmt::format("{} {} \u00d7 {} GPUs", nodes, nodes == "1" ? "node" : "nodes", gpus));
  }

  const Value& cost = mapAt(estimate, "costUSD");
  std::string p50 = stringAt(cost, "p50"), p90 = stringAt(cost, "p90");
  if (!p50.empty()) {
    std::string band = "est. $" + p50;
    // The upper bound is added only when it differs as text: "12" and "20" give "est. $12–20",
    // while "12" twice gives "est. $12". A p90 without a p50 prints nothing.
    if (!p90.empty() && p90 != p50) band += std::string(kDash) + p90;
    pieces.push_back(std::move(band));
  }

  const Value& cold = mapAt(mapAt(estimate, "startup"), "cold");
  std::string cold50 = stringAt(cold, "p50");
  if (!cold50.empty()) pieces.push_back("starts in ~" + durationBand(cold50, stringAt(cold, "p90")) + " (cold)");

  // The gang hold takes precedence, so at most one hold is shown.
  if (std::string gang = stringAt(estimate, "gangHoldUSD"); !gang.empty()) {
    pieces.push_back("gang hold $" + gang);
  } else if (std::string hold = stringAt(estimate, "holdUSD"); !hold.empty()) {
    pieces.push_back("hold $" + hold);
  }

  if (const Value* reasons = field(estimate, "blockingReasons"); reasons != nullptr && reasons->is_array()) {
    for (const Value& r : *reasons) {
      if (!r.is_object()) continue;
      auto msg = scalarText(field(r, "message"));
      // An object without a usable message still adds "blocked", so the reason is not silently
      // lost.
      pieces.push_back(msg ? "blocked: " + *msg : std::string("blocked"));
    }
  }
  if (const Value* warnings = field(estimate, "warnings"); warnings != nullptr && warnings->is_array()) {
    for (const Value& w : *warnings) {
      if (!w.is_object()) continue;
      pieces.push_back(scalarText(field(w, "message")).value_or("warning"));
    }
  }

  if (pieces.empty()) return "no estimate";
  return join(pieces, kDot);
}

std::string durationBand(std::string_view p50, std::string_view p90) {
  auto a = gotext::parseDuration(p50);
  auto b = gotext::parseDuration(p90);
  if (!a || !b) {
    // With p90 empty the joined text would end in the dash, so it is cut off again and p50 stands
    // alone.
    std::string out = std::string(p50) + std::string(kDash) + std::string(p90);
    if (out.ends_with(kDash)) out.resize(out.size() - kDash.size());
    return out;
  }
  constexpr Duration minute = std::chrono::minutes(1);
  // One bound below a minute sends both through roundDuration, since whole minutes would show it
  // as 0.
  if (*a < minute || *b < minute) return roundDuration(*a) + std::string(kDash) + roundDuration(*b);
  // Minutes are cut, not rounded: 3m50s and 7m10s give "3–7 min". Equal results are still printed
  // as a band, such as "3–3 min".
  auto whole = [](Duration d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); };
  return fmt::format("{}{}{} min", whole(*a), kDash, whole(*b));
}

std::string roundDuration(Duration d) {
  constexpr Duration second = std::chrono::seconds(1);
  if (d < second) return "0s";
  // Halves round up: 64.5s leaves r = 0.5s, r + r is not below a second, so 0.5s is added and the
  // text is "1m5s". Doubling r avoids a division.
  Duration r = d % second;
  if (r + r < second) {
    d -= r;
  } else if (d > Duration::max() - (second - r)) {
    // Rounding up would pass the largest duration; stay at the largest
    // whole second instead of wrapping around.
    d -= r;
  } else {
    d += second - r;
  }
  return gotext::formatDuration(d);
}

Result<TimePoint> parseTime(std::string_view text) { return gotext::parseRFC3339(text); }

std::string costLine(const Value& cost) {
  // Only a string counts as a total; a JSON number reads as empty and gives "cost pending".
  std::string total = stringAt(cost, "totalUSD");
  if (total.empty()) return "cost pending";
  std::string line = usd(total);
  if (const Value* seg = field(cost, "bySegment"); seg != nullptr && seg->is_object()) {
    if (std::string s = segmentLine(*seg); !s.empty()) line += " (" + s + ")";
  }
  const Value* fin = field(cost, "final");
  // Only a boolean true in "final" drops the suffix; a missing field or the text "true" keeps it.
  if (!(fin != nullptr && fin->is_boolean() && fin->get<bool>())) line += " so far";
  return line;
}

std::string segmentLine(const Value& segments) {
  std::set<std::string, std::less<>> covered;
  if (const Value* list = field(segments, "coveredByKelvo"); list != nullptr && list->is_array()) {
    for (const Value& s : *list) {
      if (s.is_string()) covered.insert(s.get<std::string>());
    }
  }
  // Amount and coverage are judged separately, so a covered segment is named even when its amount
  // is zero. With bootUSD "0.00", runningUSD "12.5" and Boot covered, the line is "running $12.5 ·
  // covered by Kelvo: boot".
  std::vector<std::string> pieces, coveredLabels;
  for (const segmentRow& row : kSegments) {
    const Value* v = field(segments, row.field);
    if (v != nullptr && v->is_string()) {
      const std::string& amount = v->get_ref<const std::string&>();
      if (nonZero(amount)) pieces.push_back(std::string(row.label) + " " + usd(amount));
    }
    if (covered.count(row.segment) > 0) coveredLabels.emplace_back(row.label);
  }
  if (!coveredLabels.empty()) pieces.push_back("covered by Kelvo: " + join(coveredLabels, ", "));
  return join(pieces, kDot);
}

std::string usd(std::string_view amount) {
  if (amount.empty()) return "-";
  // The sign moves in front of the dollar sign, and a plus sign is dropped.
  if (amount.front() == '-') return "-$" + std::string(amount.substr(1));
  if (amount.front() == '+') return "$" + std::string(amount.substr(1));
  return "$" + std::string(amount);
}

namespace {

// YAML of the value's JSON text read back, so numbers come out as the JSON
// wrote them (123456789.0 as 123456789) and keys sorted.
template <class Tree>
Status emitYAML(Writer& out, const Tree& v) {
  auto tree = kelvo::json::parse(kelvo::json::write(v));
  // A failed read-back returns before the write, so out receives nothing.
  if (!tree) return fail(tree.error());
  return out.write(yaml::write(*tree));
}

template <class Tree>
Status emitJSON(Writer& out, const Tree& v) {
  return out.write(kelvo::json::write(v, kelvo::json::WriteOptions{"    ", "", true}) + "\n");
}

}  // namespace

Status emitTo(Writer& out, std::string_view format, const Value& v) {
  return format == "yaml" ? emitYAML(out, v) : emitJSON(out, v);
}

// Kept as its own overload because converting to Value would sort the keys and lose their
// insertion order.
Status emitTo(Writer& out, std::string_view format, const nlohmann::ordered_json& v) {
  return format == "yaml" ? emitYAML(out, v) : emitJSON(out, v);
}

Status emit(App& a, std::string_view format, const Value& v) { return emitTo(a.out(), format, v); }

Status emit(App& a, std::string_view format, const nlohmann::ordered_json& v) { return emitTo(a.out(), format, v); }

Status emitNode(App& a, std::string_view format, const kelvo::json::Node& n) {
  if (format != "yaml") return a.out().write(kelvo::json::write(n, kelvo::json::WriteOptions{"    ", "", true}) + "\n");
  // Read back from its JSON text, as emitYAML does, so that numbers come out
  // as the JSON wrote them.
  auto again = kelvo::json::parseDocument(kelvo::json::write(n));
  if (!again) return fail(again.error());
  // The YAML is gathered here first, so a failure while writing it leaves nothing half-printed on
  // the standard output.
  StringWriter text;
  if (auto st = yaml::write(text, (*again)->root()); !st) return st;
  return a.out().write(text.str());
}

Status emitText(App& a, std::string_view format, std::string_view jsonText) {
  // The whole text is parsed before any output, so malformed JSON prints nothing in either format.
  auto doc = kelvo::json::parseDocument(jsonText);
  if (!doc) return fail(doc.error());
  return emitNode(a, format, (*doc)->root());
}

std::string userLabel(std::string_view id) {
  // The label is built from the parsed bytes, so the braced and hyphenated spellings of one UUID
  // give the same label and find the same entry in the member map.
  auto u = parseUUID(id);
  if (!u) return std::string(id);
  return ids::ID(ids::Prefix("usr"), *u).String();
}

std::map<std::string, std::string> memberEmailsFrom(const Value& reply) {
  std::map<std::string, std::string> out;
  const Value* items = field(reply, "items");
  if (items == nullptr || !items->is_array()) return out;
  for (const Value& item : *items) {
    // A missing id or e-mail reads as empty text, so such an item still makes an entry.
    const Value& user = mapAt(mapAt(item, "status"), "user");
    out[userLabel(stringAt(user, "id"))] = stringAt(user, "email");
  }
  return out;
}

Result<std::map<std::string, std::string>> memberEmails(const getJSON& get) {
  Value reply;
  // The reply is read only after the call succeeded; a success that leaves it null gives an empty
  // map.
  if (auto st = get(kMembersPath, reply); !st) return fail(st.error());
  return memberEmailsFrom(reply);
}

Result<std::map<std::string, std::string>> memberEmails(const Context& ctx, getter& g) {
  return memberEmails([&](std::string_view path, Value& reply) {
    return g.rawJSON(ctx, "GET", std::string(path), {}, {}, nullptr, &reply);
  });
}

}  // namespace kelvo::cli::core
