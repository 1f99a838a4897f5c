/*
 * Builds and reads the JSON, selectors, times and tables that the emulated API exchanges with its
 * clients. Selector text is parsed into terms, which are then matched against an object. Error
 * replies go through errorReply or replyStatus to statusObject and dump, and watch events become
 * single lines in eventLine. The last part is the queue between the store and a watch's
 * connection: push and finish fill or close it and call a wake function, and take empties it.
 */
#include "tests/platform/store_parts.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "tests/platform/store.h"

namespace kelvo::emulator {
namespace detail {
namespace {

// Splits at commas that are not inside parentheses.
std::vector<std::string> splitTerms(std::string_view s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : s) {
    if (c == '(') depth++;
    if (c == ')') depth--;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Pushed even when empty: "a=b," ends in an empty term, which parseLabelSelector refuses.
  out.push_back(cur);
  return out;
}

// Missing steps, null, objects and arrays all read as "", so "status.phase=" matches an object
// without a phase, and "status.phase!=Running" matches it too. Numbers compare by their JSON text.
std::string fieldValue(const json& obj, const std::vector<std::string>& path) {
  const json* cur = &obj;
  for (const auto& seg : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(seg);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  if (cur->is_number()) return cur->dump();
  return "";
}

bool isUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // Past ASCII, only a byte that is no UTF-8 decodes as one.
    std::size_t n = gotext::decodeRune(s.substr(i)).size;
    if (n == 1) return false;
    i += n;
  }
  return true;
}

template <class J>
bool allUTF8(const J& j) {
  if (j.is_string()) return isUTF8(j.template get_ref<const std::string&>());
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!isUTF8(it.key()) || !allUTF8(it.value())) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (!allUTF8(v)) return false;
    }
  }
  return true;
}

template <class J>
J mended(const J& j) {
  if (j.is_string()) return gotext::validUTF8(j.template get_ref<const std::string&>());
  if (j.is_object()) {
    // Built anew because keys can change as well; two keys that mend to the same text become one,
    // and the later value wins.
    J out = J::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[gotext::validUTF8(it.key())] = mended(it.value());
    return out;
  }
  if (j.is_array()) {
    J out = J::array();
    for (const auto& v : j) out.push_back(mended(v));
    return out;
  }
  return j;
}

// Go's encoder writes each byte of a string that is no UTF-8 as U+FFFD,
// where nlohmann's replacing writer takes a cut sequence for one: such a
// tree is mended first, on a copy made only then.
template <class J>
std::string text(const J& j) {
  // The replace handler keeps dump from throwing on bad UTF-8. Indent -1 gives a single line,
  // since JSON escapes line breaks inside strings, and eventLine relies on that.
  if (allUTF8(j)) return j.dump(-1, ' ', false, J::error_handler_t::replace);
  return mended(j).dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

std::string dump(const json& j) { return text(j); }
std::string dump(const ojson& j) { return text(j); }

std::string formatTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Reads what formatTime writes: timegm takes the fields as UTC, and what follows the seconds is
// not read. Empty text fails, which tableOf shows as an unknown age.
std::optional<std::time_t> parseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return timegm(&tm);
}

// The short age form of server-side tables ("45s", "5m3s", "3h", "12d").
std::string humanDuration(long long s) {
  // A creation time ahead of the clock counts as 0s.
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + "s";
  long long m = s / 60;
  // Units get coarser with age, and a zero remainder is left out: 300 gives 5m and 303 gives 5m3s,
  // while 700 gives 11m with its 40 seconds cut.
  if (m < 10) return s % 60 == 0 ? std::to_string(m) + "m" : fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return std::to_string(m) + "m";
  long long h = s / 3600;
  // 12300 seconds are 205 minutes, so h is 3 and 25 minutes remain: 3h25m.
  if (h < 8) return m % 60 == 0 ? std::to_string(h) + "h" : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return std::to_string(h) + "h";
  if (h < 24 * 8) return h % 24 == 0 ? std::to_string(h / 24) + "d" : fmt::format("{}d{}h", h / 24, h % 24);
  long long d = h / 24;
  if (d < 365 * 2) return std::to_string(d) + "d";
  // 800 days, past the two-year bound of 730, give 2y70d.
  if (d < 365 * 8) return d % 365 == 0 ? std::to_string(d / 365) + "y" : fmt::format("{}y{}d", d / 365, d % 365);
  return std::to_string(d / 365) + "y";
}

std::string randomUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  // Sets the bits of a random (version 4) UUID: the third group starts with 4, and the next line
  // fixes the top two bits of b to 10, so the fourth group starts with 8, 9, a or b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string s;
  // 27 is the length of alphabet and has to change with it. Five draws give 27^5, about 14 million
  // suffixes, so one can repeat.
  for (int i = 0; i < 5; i++) s += alphabet[rng() % 27];
  return s;
}

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

Result<std::vector<Requirement>> parseLabelSelector(std::string_view text) {
  std::vector<Requirement> out;
  // Blank text gives no requirements, and matchesLabels then accepts each object.
  if (trim(text).empty()) return out;
  for (const auto& raw : splitTerms(text)) {
    std::string term = trim(raw);
    if (term.empty()) return fail(errorf("unable to parse requirement: empty term in {:?}", text));
    Requirement r;
    auto paren = term.find('(');
    if (paren != std::string::npos) {
      if (term.back() != ')') return fail(errorf("unable to parse requirement: {:?}", term));
      std::istringstream head(term.substr(0, paren));
      std::string key, op, extra;
      head >> key >> op;
      // Exactly a key and an operator may stand before the parenthesis; extra catches terms such
      // as "a in b (x)".
      if (key.empty() || (op != "in" && op != "notin") || (head >> extra)) {
        return fail(errorf("unable to parse requirement: {:?}", term));
      }
      r.key = key;
      r.op = op == "in" ? Requirement::Op::In : Requirement::Op::NotIn;
      // "env in (a,b)" has 12 characters and its parenthesis at 7, so this takes 3 characters from
      // 8: "a,b". Empty parentheses leave no values; in then matches nothing and notin everything.
      std::string inner = term.substr(paren + 1, term.size() - paren - 2);
      std::stringstream vs(inner);
      std::string v;
      while (std::getline(vs, v, ',')) r.values.push_back(trim(v));
    } else if (term[0] == '!' && term.find('=') == std::string::npos) {
      // "!gpu" asks for the label to be absent. A term with "=" is left to the next branches,
      // where "!=x" gets an empty key and is refused.
      r.key = trim(term.substr(1));
      r.op = Requirement::Op::NotExists;
    } else if (auto ne = term.find("!="); ne != std::string::npos) {
      // Tested before "=", because "a!=b" contains that sign too and would give the key "a!".
      r.key = trim(term.substr(0, ne));
      r.op = Requirement::Op::Ne;
      r.values.push_back(trim(term.substr(ne + 2)));
    } else if (auto eq = term.find('='); eq != std::string::npos) {
      // Without the two-character step, "a==b" would ask for the value "=b".
      std::size_t len = term.compare(eq, 2, "==") == 0 ? 2 : 1;
      r.key = trim(term.substr(0, eq));
      r.op = Requirement::Op::Eq;
      r.values.push_back(trim(term.substr(eq + len)));
    } else {
      r.key = term;
      r.op = Requirement::Op::Exists;
    }
    // The last branch takes leftover text as a key, so this is what refuses a term such as "a b".
    if (r.key.empty() || r.key.find_first_of(" \t!=()") != std::string::npos) {
      return fail(errorf("unable to parse requirement: {:?}", term));
    }
    out.push_back(std::move(r));
  }
  return out;
}

bool matchesLabels(const std::vector<Requirement>& reqs, const json& obj) {
  const json* labels = nullptr;
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto l = m->find("labels"); l != m->end() && l->is_object()) labels = &*l;
  }
  for (const auto& r : reqs) {
    // Stays empty for a label that is absent or not a string. That differs from a label with an
    // empty value, which Exists accepts.
    std::optional<std::string> value;
    if (labels != nullptr) {
      if (auto it = labels->find(r.key); it != labels->end() && it->is_string()) {
        value = it->get<std::string>();
      }
    }
    auto in = [&] {
      return value && std::find(r.values.begin(), r.values.end(), *value) != r.values.end();
    };
    switch (r.op) {
      case Requirement::Op::Eq:
      case Requirement::Op::In:
        if (!in()) return false;
        break;
      // An object without the label passes here, since in() is false for it.
      case Requirement::Op::Ne:
      case Requirement::Op::NotIn:
        if (in()) return false;
        break;
      case Requirement::Op::Exists:
        if (!value) return false;
        break;
      case Requirement::Op::NotExists:
        if (value) return false;
        break;
    }
  }
  return true;
}

Result<std::vector<FieldTerm>> parseFieldSelector(std::string_view text) {
  std::vector<FieldTerm> out;
  if (trim(text).empty()) return out;
  std::stringstream in{std::string(text)};
  std::string term;
  while (std::getline(in, term, ',')) {
    term = trim(term);
    FieldTerm f;
    std::size_t pos, len;
    // The order matters: "a!=b" and "a==b" both hold a "=", so the longer signs are looked for
    // first. A term with no sign, such as an empty one between two commas, is refused.
    if ((pos = term.find("!=")) != std::string::npos) {
      f.negate = true;
      len = 2;
    } else if ((pos = term.find("==")) != std::string::npos) {
      f.negate = false;
      len = 2;
    } else if ((pos = term.find('=')) != std::string::npos) {
      f.negate = false;
      len = 1;
    } else {
      return fail(errorf("invalid selector: {:?}; can't understand {:?}", text, term));
    }
    // "metadata.name" becomes the steps metadata and name; "=x" leaves no step and is refused
    // below.
    std::stringstream p(trim(term.substr(0, pos)));
    std::string seg;
    while (std::getline(p, seg, '.')) f.path.push_back(seg);
    if (f.path.empty()) return fail(errorf("invalid selector: {:?}", text));
    f.value = trim(term.substr(pos + len));
    out.push_back(std::move(f));
  }
  return out;
}


bool matchesFields(const std::vector<FieldTerm>& terms, const json& obj) {
  for (const auto& t : terms) {
    bool eq = fieldValue(obj, t.path) == t.value;
    // The two agree in the failing cases: equal under "!=", and different under "=".
    if (eq == t.negate) return false;
  }
  return true;
}

std::string metaString(const json& obj, const char* key) {
  // find on a value that is no object gives end(), so other JSON values are accepted too. The ""
  // for a missing namespace is also what Store::commit uses in the key of cluster objects.
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto v = m->find(key); v != m->end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

std::string groupVersion(const ResourceInfo& i) { return i.group + "/" + i.version; }

std::string qualified(const ResourceInfo& i) { return i.resource + "." + i.group; }

Reply errorReply(int code, std::string_view reason, std::string_view message, const std::string& rid,
                 StatusExtras extras, const json* details) {
  extras.requestId = rid;
  Reply r;
  r.status = code;
  r.body = dump(statusObject(code, reason, message, extras, details));
  return r;
}

Reply notFound(const ResourceInfo& info, const std::string& name, const std::string& rid) {
  // details.kind holds the resource name here, such as "workspaces", as Kubernetes answers do,
  // while Store::invalid puts the kind itself there.
  json details = {{"name", name}, {"group", info.group}, {"kind", info.resource}};
  StatusExtras ex;
  ex.fix = fmt::format("check the name and project (`kelvo get {} -p <project>`)", info.resource);
  return errorReply(404, "NotFound", fmt::format("{} \"{}\" not found", info.resource, name), rid, ex,
                    &details);
}

Reply pathNotFound(const std::string& rid) {
  return errorReply(404, "NotFound", "the server could not find the requested resource", rid);
}

Reply conflict(const ResourceInfo& info, const std::string& name, const std::string& rid) {
  json details = {{"name", name}, {"group", info.group}, {"kind", info.resource}};
  StatusExtras ex;
  ex.fix = "get the object again and repeat the change on its newest version";
  return errorReply(409, "Conflict",
                    fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been "
                                "modified; please apply your changes to the latest version and try again",
                                qualified(info), name),
                    rid, ex, &details);
}

Reply badRequest(std::string_view message, const std::string& rid) {
  return errorReply(400, "BadRequest", message, rid);
}

Reply methodNotAllowed(const Request& req, const std::string& rid) {
  return errorReply(405, "MethodNotAllowed",
                    fmt::format("the server does not allow this method on the requested resource "
                                "({} {})", req.method, req.path),
                    rid);
}

// What a dry run of a create evaluated, as the ETag of its answer: the
// object as the caller sent it, in its project. A confirmed create names
// it in If-Match, so a create that no longer matches is refused.
std::string evaluationTag(const json& sent, const std::string& ns) {
  // json sorts object keys, so the same object sent in another key order gets the same tag.
  // std::hash promises equal results only within one run of the program, so a tag means nothing
  // beyond it.
  return fmt::format("\"{:016x}\"", std::hash<std::string>{}(json{{"namespace", ns}, {"object", sent}}.dump()));
}

// The dryRun query: absent, or "All"; anything else is refused.
Result<bool> dryRun(const Request& req) {
  std::string v = req.queryValue("dryRun");
  if (v.empty()) return false;
  if (v == "All") return true;
  return fail(errorf("Invalid dryRun value {:?}: the only accepted value is \"All\"", v));
}

// The field manager of a write: the fieldManager query, else the first
// word of the User-Agent (what precedes "/"), as the API server names one.
Result<std::string> fieldManager(const Request& req) {
  std::string m = req.queryValue("fieldManager");
  if (m.empty()) {
    m = req.header("User-Agent");
    // Without a "/", find gives npos and the whole header is kept; "kelvo/1.0 linux" gives
    // "kelvo".
    m = m.substr(0, m.find('/'));
  }
  if (m.size() > 128) {
    return fail(errorf("fieldManager: Too long: may not be more than 128 bytes (got {})", m.size()));
  }
  // As unsigned char, the bytes of UTF-8 text from 0x80 up pass; as signed values they would be
  // negative and fail the test against 0x20.
  for (unsigned char ch : m) {
    if (ch < 0x20 || ch == 0x7f) return fail(newError("fieldManager: Invalid value: must be printable"));
  }
  return m;
}

// Records that manager wrote obj: one managedFields entry per manager and
// operation, its time refreshed by each write. Which fields each manager
// owns is not modelled.
void recordManager(json& obj, const std::string& manager, const std::string& operation, const std::string& now) {
  if (manager.empty()) return;
  json& md = obj["metadata"];
  json& mf = md["managedFields"];
  if (!mf.is_array()) mf = json::array();
  for (auto& e : mf) {
    if (e.is_object() && e.value("manager", "") == manager && e.value("operation", "") == operation) {
      e["time"] = now;
      e["apiVersion"] = obj.value("apiVersion", "");
      return;
    }
  }
  mf.push_back({{"manager", manager},
                {"operation", operation},
                {"apiVersion", obj.value("apiVersion", "")},
                {"time", now},
                {"fieldsType", "FieldsV1"}});
}

bool hasFinalizers(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return false;
  auto f = md->find("finalizers");
  // An empty array counts the same as no finalizers.
  return f != md->end() && f->is_array() && !f->empty();
}

bool beingDeleted(const json& obj) {
  auto md = obj.find("metadata");
  // A null timestamp counts as not being deleted.
  return md != obj.end() && md->is_object() && md->contains("deletionTimestamp") &&
         !(*md)["deletionTimestamp"].is_null();
}

bool wantsTable(const Request& req) {
  // A substring test, so "application/json;as=Table;v=v1;g=meta.k8s.io" asks for a table wherever
  // it stands in the header.
  return req.header("Accept").find("as=Table") != std::string::npos;
}

json tableOf(const ResourceInfo& info, const std::vector<const json*>& items, const std::string& rv,
            std::time_t now) {
  json rows = json::array();
  for (const json* o : items) {
    std::string age = "<unknown>";
    if (auto t = parseTime(metaString(*o, "creationTimestamp"))) {
      age = humanDuration(static_cast<long long>(now - *t));
    }
    json meta = o->value("metadata", json::object());
    // The cells follow the order of columnDefinitions below, so a new column needs a change in
    // both places. Of the object only its metadata goes along, not spec or status.
    rows.push_back({{"cells", {metaString(*o, "name"), age}},
                    {"object",
                     {{"kind", "PartialObjectMetadata"},
                      {"apiVersion", "meta.k8s.io/v1"},
                      {"metadata", meta}}}});
  }
  (void)info;
  return {{"kind", "Table"},
          {"apiVersion", "meta.k8s.io/v1"},
          {"metadata", {{"resourceVersion", rv}}},
          {"columnDefinitions",
           {{{"name", "Name"},
             {"type", "string"},
             {"format", "name"},
             {"description", "Name of the object, unique in its project or organisation"},
             {"priority", 0}},
            {{"name", "Age"},
             {"type", "string"},
             {"format", ""},
             {"description", "Time since the object was created"},
             {"priority", 0}}}},
          {"rows", rows}};
}

std::string eventLine(const std::string& type, const json& object) {
  // The line break ends the event; dump writes none itself, so a reader can split the stream at
  // line breaks.
  return dump(json{{"type", type}, {"object", object}}) + "\n";
}

// Top-level keys of spec whose values differ, as "spec.KEY", sorted.
std::vector<std::string> specDiff(const json& a, const json& b) {
  json sa = a.value("spec", json::object()), sb = b.value("spec", json::object());
  std::vector<std::string> out;
  // A spec that is not an object cannot be compared key by key, so it is reported whole.
  if (!sa.is_object() || !sb.is_object()) {
    if (sa != sb) out.push_back("spec");
    return out;
  }
  for (auto it = sa.begin(); it != sa.end(); ++it) {
    auto jt = sb.find(it.key());
    if (jt == sb.end() || *jt != it.value()) out.push_back("spec." + it.key());
  }
  // Adds only keys that sa lacks; shared ones were compared above, so no key is listed twice.
  // {x:1, y:2} against {y:3, z:4} gives spec.x, spec.y and spec.z.
  for (auto jt = sb.begin(); jt != sb.end(); ++jt) {
    if (!sa.contains(jt.key())) out.push_back("spec." + jt.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------

ojson statusObject(int code, std::string_view reason, std::string_view message,
                   const StatusExtras& extras, const json* details) {
  // ordered_json keeps the order of assignment, so the fields appear in the answer in the order
  // written here.
  ojson s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = ojson::object();
  s["status"] = "Failure";
  s["message"] = std::string(message);
  s["reason"] = std::string(reason);
  // Converted through text from json to ordered_json. Without details and causes d stays null, and
  // the field is left out.
  ojson d = details != nullptr ? ojson::parse(dump(*details)) : ojson();
  if (!extras.causes.empty()) {
    if (d.is_null()) d = ojson::object();
    ojson causes = ojson::array();
    for (const auto& [field, why, msg] : extras.causes) {
      causes.push_back({{"reason", why}, {"message", msg}, {"field", field}});
    }
    d["causes"] = causes;
  }
  if (!d.is_null()) s["details"] = d;
  s["code"] = code;
  if (!extras.fix.empty()) s["fix"] = extras.fix;
  if (!extras.docs.empty()) s["docs"] = extras.docs;
  if (!extras.requestId.empty()) s["requestId"] = extras.requestId;
  return s;
}

std::string statusBody(int code, std::string_view reason, std::string_view message,
                       const StatusExtras& extras) {
  return dump(statusObject(code, reason, message, extras, nullptr));
}

Reply replyJSON(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dump(body);
  return r;
}

std::string jsonText(const json& value) { return dump(value); }

Reply replyStatus(int code, std::string_view reason, std::string_view message) {
  Reply r;
  r.status = code;
  r.body = statusBody(code, reason, message);
  return r;
}

std::string statusText(int code) {
  static const std::map<int, const char*> texts{
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {409, "Conflict"}, {410, "Gone"},
      {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = texts.find(code);
  return it == texts.end() ? "" : it->second;
}

std::string rfc3339(std::time_t t) { return formatTime(t); }

// ---------------------------------------------------------------------------

void Watch::push(std::string line) {
  // wake is copied under the lock and called after its release, so it may call take, which needs
  // the same lock.
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Lines after finish are dropped, so nothing follows once take has reported finished.
    if (finished_) return;
    lines_.push_back(std::move(line));
    wake = wake_;
  }
  if (wake) wake();
}

void Watch::finish() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    // Lines already queued stay; the next take hands them over together with finished.
    finished_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

std::vector<std::string> Watch::take(bool& finished) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()),
                               std::make_move_iterator(lines_.end()));
  lines_.clear();
  finished = finished_;
  return out;
}

void Watch::setWake(std::function<void()> wake) {
  // A line pushed before this finds no wake to call and waits for the next take. A push that has
  // already copied the old wake may still run it after this returns, so what that wake uses must
  // live long enough.
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

}  // namespace kelvo::emulator
