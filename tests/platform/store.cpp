#include "tests/platform/store.h"
#include "tests/platform/mcp.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/yaml/yaml.h"

namespace kelvo::emulator {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::size_t kHistoryLimit = 10000;
const char* const kCreatedBy = "kelvo.dev/created-by";

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string formatTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::optional<std::time_t> parseTime(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  return timegm(&tm);
}

// The short age form of server-side tables ("45s", "5m3s", "3h", "12d").
std::string humanDuration(long long s) {
  if (s < 0) s = 0;
  if (s < 120) return std::to_string(s) + "s";
  long long m = s / 60;
  if (m < 10) return s % 60 == 0 ? std::to_string(m) + "m" : fmt::format("{}m{}s", m, s % 60);
  if (m < 180) return std::to_string(m) + "m";
  long long h = s / 3600;
  if (h < 8) return m % 60 == 0 ? std::to_string(h) + "h" : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return std::to_string(h) + "h";
  if (h < 24 * 8) return h % 24 == 0 ? std::to_string(h / 24) + "d" : fmt::format("{}d{}h", h / 24, h % 24);
  long long d = h / 24;
  if (d < 365 * 2) return std::to_string(d) + "d";
  if (d < 365 * 8) return d % 365 == 0 ? std::to_string(d / 365) + "y" : fmt::format("{}y{}d", d / 365, d % 365);
  return std::to_string(d / 365) + "y";
}

std::string randomUID() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t a = rng(), b = rng();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* alphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string s;
  for (int i = 0; i < 5; i++) s += alphabet[rng() % 27];
  return s;
}

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; k++) {
      char c = s[i + k];
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                          : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return out;
}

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
  out.push_back(cur);
  return out;
}

struct Requirement {
  enum class Op { Eq, Ne, In, NotIn, Exists, NotExists };
  std::string key;
  Op op;
  std::vector<std::string> values;
};

Result<std::vector<Requirement>> parseLabelSelector(std::string_view text) {
  std::vector<Requirement> out;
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
      if (key.empty() || (op != "in" && op != "notin") || (head >> extra)) {
        return fail(errorf("unable to parse requirement: {:?}", term));
      }
      r.key = key;
      r.op = op == "in" ? Requirement::Op::In : Requirement::Op::NotIn;
      std::string inner = term.substr(paren + 1, term.size() - paren - 2);
      std::stringstream vs(inner);
      std::string v;
      while (std::getline(vs, v, ',')) r.values.push_back(trim(v));
    } else if (term[0] == '!' && term.find('=') == std::string::npos) {
      r.key = trim(term.substr(1));
      r.op = Requirement::Op::NotExists;
    } else if (auto ne = term.find("!="); ne != std::string::npos) {
      r.key = trim(term.substr(0, ne));
      r.op = Requirement::Op::Ne;
      r.values.push_back(trim(term.substr(ne + 2)));
    } else if (auto eq = term.find('='); eq != std::string::npos) {
      std::size_t len = term.compare(eq, 2, "==") == 0 ? 2 : 1;
      r.key = trim(term.substr(0, eq));
      r.op = Requirement::Op::Eq;
      r.values.push_back(trim(term.substr(eq + len)));
    } else {
      r.key = term;
      r.op = Requirement::Op::Exists;
    }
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

struct FieldTerm {
  std::vector<std::string> path;
  bool negate;
  std::string value;
};

Result<std::vector<FieldTerm>> parseFieldSelector(std::string_view text) {
  std::vector<FieldTerm> out;
  if (trim(text).empty()) return out;
  std::stringstream in{std::string(text)};
  std::string term;
  while (std::getline(in, term, ',')) {
    term = trim(term);
    FieldTerm f;
    std::size_t pos, len;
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
    std::stringstream p(trim(term.substr(0, pos)));
    std::string seg;
    while (std::getline(p, seg, '.')) f.path.push_back(seg);
    if (f.path.empty()) return fail(errorf("invalid selector: {:?}", text));
    f.value = trim(term.substr(pos + len));
    out.push_back(std::move(f));
  }
  return out;
}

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

bool matchesFields(const std::vector<FieldTerm>& terms, const json& obj) {
  for (const auto& t : terms) {
    bool eq = fieldValue(obj, t.path) == t.value;
    if (eq == t.negate) return false;
  }
  return true;
}

std::string metaString(const json& obj, const char* key) {
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    if (auto v = m->find(key); v != m->end() && v->is_string()) return v->get<std::string>();
  }
  return "";
}

bool truthy(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

std::string groupVersion(const ResourceInfo& i) { return i.group + "/" + i.version; }

std::string qualified(const ResourceInfo& i) { return i.resource + "." + i.group; }

Reply jsonReply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dump(body);
  return r;
}

Reply errorReply(int code, std::string_view reason, std::string_view message, const std::string& rid,
                 StatusExtras extras = {}, const json* details = nullptr) {
  extras.requestId = rid;
  Reply r;
  r.status = code;
  r.body = dump(statusObject(code, reason, message, extras, details));
  return r;
}

Reply notFound(const ResourceInfo& info, const std::string& name, const std::string& rid) {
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
    m = m.substr(0, m.find('/'));
  }
  if (m.size() > 128) {
    return fail(errorf("fieldManager: Too long: may not be more than 128 bytes (got {})", m.size()));
  }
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
  return f != md->end() && f->is_array() && !f->empty();
}

bool beingDeleted(const json& obj) {
  auto md = obj.find("metadata");
  return md != obj.end() && md->is_object() && md->contains("deletionTimestamp") &&
         !(*md)["deletionTimestamp"].is_null();
}

bool wantsTable(const Request& req) {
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
  return dump(json{{"type", type}, {"object", object}}) + "\n";
}

// Top-level keys of spec whose values differ, as "spec.KEY", sorted.
std::vector<std::string> specDiff(const json& a, const json& b) {
  json sa = a.value("spec", json::object()), sb = b.value("spec", json::object());
  std::vector<std::string> out;
  if (!sa.is_object() || !sb.is_object()) {
    if (sa != sb) out.push_back("spec");
    return out;
  }
  for (auto it = sa.begin(); it != sa.end(); ++it) {
    auto jt = sb.find(it.key());
    if (jt == sb.end() || *jt != it.value()) out.push_back("spec." + it.key());
  }
  for (auto jt = sb.begin(); jt != sb.end(); ++jt) {
    if (!sa.contains(jt.key())) out.push_back("spec." + jt.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

ojson statusObject(int code, std::string_view reason, std::string_view message,
                   const StatusExtras& extras, const json* details) {
  ojson s;
  s["kind"] = "Status";
  s["apiVersion"] = "v1";
  s["metadata"] = ojson::object();
  s["status"] = "Failure";
  s["message"] = std::string(message);
  s["reason"] = std::string(reason);
  ojson d = details != nullptr ? ojson::parse(details->dump()) : ojson();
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

std::optional<Reply> Store::invalid(const Collection& c, const json& obj, const std::string& rid) const {
  auto causes = metadataCauses(obj);
  if (causes.empty()) return std::nullopt;
  // "Job.kelvo.dev "x" is invalid: FIELD: MESSAGE", several in brackets.
  std::vector<std::string> errors;
  for (const auto& [field, reason, message] : causes) errors.push_back(field + ": " + message);
  std::string listed = errors.size() == 1 ? errors.front() : "[" + join(errors, ", ") + "]";
  StatusExtras ex;
  ex.fix = "fix the listed fields; `kelvo explain <kind>.<field>` documents each one";
  ex.causes = std::move(causes);
  json details = {{"name", metaString(obj, "name")}, {"group", c.info.group}, {"kind", c.info.kind}};
  return errorReply(422, "Invalid",
                    fmt::format("{}.{} \"{}\" is invalid: {}", c.info.kind, c.info.group, metaString(obj, "name"),
                                listed),
                    rid, ex, &details);
}

// ---------------------------------------------------------------------------

void Watch::push(std::string line) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// ---------------------------------------------------------------------------

Store::Store(std::string baseURL, std::shared_ptr<Clock> clock) : baseURL_(std::move(baseURL)), clock_(std::move(clock)) {
  for (const auto& info : builtinResources()) addResource(info);
}

Store::~Store() { stopObservers(); }

std::string Store::now() const { return formatTime(std::chrono::system_clock::to_time_t(clock_->now())); }

void Store::observe(std::function<void(const std::string&, const json&)> fn) {
  std::lock_guard lock(notifyMu_);
  if (notifyStopped_) return;
  observers_.push_back(std::move(fn));
  if (!notifier_.joinable()) notifier_ = std::thread([this] { notifyLoop(); });
}

void Store::stopObservers() {
  {
    std::lock_guard lock(notifyMu_);
    notifyStopped_ = true;
  }
  notifyCv_.notify_all();
  deliveredCv_.notify_all();
  if (notifier_.joinable() && notifier_.get_id() != std::this_thread::get_id()) notifier_.join();
}

void Store::notifyLoop() {
  std::unique_lock lock(notifyMu_);
  for (;;) {
    notifyCv_.wait(lock, [&] { return notifyStopped_ || !outbox_.empty(); });
    if (notifyStopped_) return;
    auto change = std::move(outbox_.front());
    outbox_.pop_front();
    auto observers = observers_;
    lock.unlock();
    for (const auto& fn : observers) {
      try {
        fn(change.first, change.second);
      } catch (const std::exception&) {
        // An observer's failure is its own; the others still see the change.
      }
    }
    lock.lock();
    delivered_++;
    deliveredCv_.notify_all();
  }
}

void Store::waitObservers() {
  std::unique_lock lock(notifyMu_);
  std::uint64_t target = enqueued_;
  deliveredCv_.wait(lock, [&] { return delivered_ >= target || notifyStopped_; });
}

Result<json> Store::update(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                           std::string_view name, const std::function<void(json&)>& change) {
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return fail(errorf("update: no resource serves {} {}", apiVersion, kind));
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return fail(errorf("update: {} {:?} not found", kind, name));
  json next = it->second;
  change(next);
  keepServerFields(next, it->second);
  next["apiVersion"] = it->second["apiVersion"];
  next["kind"] = it->second["kind"];
  next["metadata"]["name"] = it->second["metadata"]["name"];
  if (c->info.namespaced) next["metadata"]["namespace"] = it->second["metadata"]["namespace"];
  if (next == it->second) return next;
  return settle(*c, std::move(next));
}

std::string Store::keyOf(const ResourceInfo& info) {
  return info.group + "/" + info.version + "/" + info.resource;
}

void Store::addResource(ResourceInfo info) {
  std::lock_guard lock(mu_);
  std::string key = keyOf(info);
  if (collections_.count(key) == 0) order_.push_back(key);
  collections_[key].info = std::move(info);
}

void Store::onCreate(std::string apiVersionKind, CreateHook hook) {
  std::lock_guard lock(mu_);
  createHooks_[std::move(apiVersionKind)] = std::move(hook);
}

void Store::removeResource(const std::string& group, const std::string& resource) {
  std::lock_guard lock(mu_);
  for (auto it = collections_.begin(); it != collections_.end();) {
    if (it->second.info.group == group && it->second.info.resource == resource) {
      std::erase(order_, it->first);
      it = collections_.erase(it);
    } else {
      ++it;
    }
  }
}

Store::Collection* Store::byPath(const std::string& group, const std::string& version,
                                 const std::string& resource) {
  auto it = collections_.find(group + "/" + version + "/" + resource);
  return it == collections_.end() ? nullptr : &it->second;
}

const Store::Collection* Store::byKind(std::string_view apiVersion, std::string_view kind) const {
  for (const auto& [key, c] : collections_) {
    if (groupVersion(c.info) == apiVersion && c.info.kind == kind) return &c;
  }
  return nullptr;
}

Store::Collection* Store::byKind(std::string_view apiVersion, std::string_view kind) {
  return const_cast<Collection*>(std::as_const(*this).byKind(apiVersion, kind));
}

void Store::stamp(Collection& c, json& obj, const std::string& ns) {
  obj["apiVersion"] = groupVersion(c.info);
  obj["kind"] = c.info.kind;
  json& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::object();
  if (c.info.namespaced) {
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  if (!meta.contains("uid")) meta["uid"] = randomUID();
  if (!meta.contains("creationTimestamp") || meta["creationTimestamp"].is_null()) {
    meta["creationTimestamp"] = now();
  }
  if (!meta.contains("generation")) meta["generation"] = 1;
}

void Store::commit(Collection& c, const std::string& type, json obj) {
  std::uint64_t rv = ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv);
  auto id = std::make_pair(metaString(obj, "namespace"), metaString(obj, "name"));
  if (type == "DELETED") {
    c.objects.erase(id);
  } else {
    c.objects[id] = obj;
  }
  {
    std::lock_guard lock(notifyMu_);
    if (!observers_.empty() && !notifyStopped_) {
      outbox_.emplace_back(type, obj);
      enqueued_++;
      notifyCv_.notify_one();
    }
  }
  Change ch{rv, type, keyOf(c.info), std::move(obj)};
  deliver(ch);
  history_.push_back(std::move(ch));
  while (history_.size() > kHistoryLimit) {
    compactedThrough_ = history_.front().rv;
    history_.pop_front();
  }
}

void Store::deliver(const Change& ch) {
  std::vector<std::weak_ptr<Watch>> alive;
  for (auto& weak : watches_) {
    auto w = weak.lock();
    if (!w) continue;
    alive.push_back(weak);
    if (w->resourceKey != ch.key) continue;
    if (!w->ns.empty() && metaString(ch.object, "namespace") != w->ns) continue;
    if (!w->name.empty() && metaString(ch.object, "name") != w->name) continue;
    auto labels = parseLabelSelector(w->labelSelector);
    auto fields = parseFieldSelector(w->fieldSelector);
    if (!labels || !fields || !matchesLabels(*labels, ch.object) ||
        !matchesFields(*fields, ch.object)) {
      continue;
    }
    w->push(watchLine(*w, ch.type, ch.object));
  }
  watches_ = std::move(alive);
}

std::string Store::watchLine(Watch& w, const std::string& type, const json& obj) const {
  if (!w.table) return eventLine(type, obj);
  auto c = collections_.find(w.resourceKey);
  if (c == collections_.end()) return eventLine(type, obj);
  json t = tableOf(c->second.info, {&obj}, metaString(obj, "resourceVersion"),
                   std::chrono::system_clock::to_time_t(clock_->now()));
  // As the API server does, only the first Table of a watch carries the
  // column definitions; later ones leave them to the client to keep.
  if (w.columnsSent) t["columnDefinitions"] = nullptr;
  w.columnsSent = true;
  return eventLine(type, t);
}

void Store::unregister(const std::shared_ptr<Watch>& w) {
  std::lock_guard lock(mu_);
  std::erase_if(watches_, [&](const std::weak_ptr<Watch>& x) {
    auto p = x.lock();
    return !p || p == w;
  });
}

// ---------------------------------------------------------------------------
// Test access

Status Store::put(const json& object) {
  if (!object.is_object()) return fail(newError("put: the object is not a JSON object"));
  std::string apiVersion = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return fail(errorf("put: no resource serves {} {}", apiVersion, kind));
  std::string name = metaString(object, "name");
  if (name.empty()) return fail(errorf("put: {} without metadata.name", kind));
  std::string ns = metaString(object, "namespace");
  if (c->info.namespaced && ns.empty()) ns = "default";
  json obj = object;
  auto existing = c->objects.find({c->info.namespaced ? ns : "", name});
  bool replace = existing != c->objects.end();
  if (replace) {
    obj["metadata"]["uid"] = existing->second["metadata"]["uid"];
  }
  stamp(*c, obj, ns);
  commit(*c, replace ? "MODIFIED" : "ADDED", std::move(obj));
  return {};
}

std::optional<json> Store::get(std::string_view apiVersion, std::string_view kind,
                               std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  const Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return std::nullopt;
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<json> Store::list(std::string_view apiVersion, std::string_view kind,
                              std::string_view ns) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  const Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return out;
  for (const auto& [id, obj] : c->objects) {
    if (ns.empty() || id.first == ns) out.push_back(obj);
  }
  return out;
}

bool Store::remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                   std::string_view name) {
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return false;
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return false;
  commit(*c, "DELETED", it->second);
  return true;
}

void Store::sendBookmarks() {
  std::lock_guard lock(mu_);
  for (auto& weak : watches_) {
    if (auto w = weak.lock(); w && w->bookmarks) {
      w->push(eventLine("BOOKMARK", {{"kind", w->kind},
                                     {"apiVersion", w->apiVersion},
                                     {"metadata", {{"resourceVersion", std::to_string(rv_)}}}}));
    }
  }
}

void Store::sendWatchError(int code, std::string_view reason, std::string_view message) {
  std::lock_guard lock(mu_);
  json status = json::parse(dump(statusObject(code, reason, message, {}, nullptr)));
  for (auto& weak : watches_) {
    if (auto w = weak.lock()) w->push(eventLine("ERROR", status));
  }
}

void Store::closeWatches(std::uint64_t through) {
  std::lock_guard lock(mu_);
  watchesClosedThrough_ = std::max(watchesClosedThrough_, through);
  for (auto& weak : watches_) {
    if (auto w = weak.lock()) w->finish();
  }
  watches_.clear();
}

void Store::compactHistory() {
  std::lock_guard lock(mu_);
  history_.clear();
  compactedThrough_ = rv_;
}

Status Store::seed(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_directory(path, ec)) {
    for (const auto& e : fs::directory_iterator(path, ec)) {
      auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".json" || ext == ".yaml" || ext == ".yml")) files.push_back(e.path());
    }
    if (ec) return fail(errorf("seed {}: {}", path, ec.message()));
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return fail(errorf("seed {}: cannot open", f.string()));
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<json> docs;
    auto ext = f.extension();
    if (ext == ".yaml" || ext == ".yml") {
      auto parsed = yaml::parseAll(buf.str());
      if (!parsed) return fail(parsed.error().wrap("seed " + f.string()));
      docs = std::move(*parsed);
    } else {
      json doc = json::parse(buf.str(), nullptr, false);
      if (doc.is_discarded()) return fail(errorf("seed {}: not valid JSON", f.string()));
      docs.push_back(std::move(doc));
    }
    std::vector<json> objects;
    for (auto& doc : docs) {
      if (doc.is_array()) {
        for (auto& o : doc) objects.push_back(o);
      } else if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
        for (auto& o : doc["items"]) objects.push_back(o);
      } else {
        objects.push_back(doc);
      }
    }
    for (const auto& o : objects) {
      if (auto st = put(o); !st) return fail(st.error().wrap("seed " + f.string()));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Routing

Reply Store::handle(const Request& req, const std::string& rid) {
  std::vector<std::string> segs;
  {
    std::stringstream p(req.path);
    std::string seg;
    while (std::getline(p, seg, '/')) {
      if (!seg.empty()) segs.push_back(seg);
    }
  }
  if (req.path == "/version") {
    if (req.method != "GET") return methodNotAllowed(req, rid);
    return jsonReply(200, {{"major", "1"},
                           {"minor", "32"},
                           {"gitVersion", "v1.32.4"},
                           {"gitCommit", "0000000000000000000000000000000000000000"},
                           {"gitTreeState", "clean"},
                           {"buildDate", "2026-01-01T00:00:00Z"},
                           {"goVersion", "go1.23.8"},
                           {"compiler", "gc"},
                           {"platform", "linux/amd64"}});
  }
  // kubectl looks up the namespace of a missing object to tell which of the
  // two is missing; every project answers as an existing namespace.
  if (req.method == "GET" && segs.size() == 4 && segs[0] == "api" && segs[1] == "v1" &&
      segs[2] == "namespaces") {
    return jsonReply(200, {{"apiVersion", "v1"},
                           {"kind", "Namespace"},
                           {"metadata", {{"name", segs[3]}}},
                           {"spec", json::object()},
                           {"status", {{"phase", "Active"}}}});
  }
  if (segs.empty() || segs[0] != "apis") return pathNotFound(rid);
  if (req.method == "GET" && segs.size() <= 3) {
    bool known = segs.size() <= 2;
    if (!known) {
      std::lock_guard lock(mu_);
      for (const auto& [k, c] : collections_) {
        if (c.info.group == segs[1] && c.info.version == segs[2]) known = true;
      }
    }
    if (known) return discovery(req, rid, segs);
  }
  if (segs.size() >= 4) return resources(req, rid, segs);
  return pathNotFound(rid);
}

Reply Store::discovery(const Request& req, const std::string& rid,
                       const std::vector<std::string>& segs) {
  std::lock_guard lock(mu_);
  // Groups and their versions in the order the resources were added.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& key : order_) {
    const auto& info = collections_.at(key).info;
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == info.group; });
    if (g == groups.end()) {
      groups.push_back({info.group, {}});
      g = groups.end() - 1;
    }
    if (std::find(g->second.begin(), g->second.end(), info.version) == g->second.end()) {
      g->second.push_back(info.version);
    }
  }
  auto groupJSON = [](const std::string& name, const std::vector<std::string>& versions) {
    json vs = json::array();
    for (const auto& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
    // v1 is the preferred version where it is served.
    std::string preferred = versions.front();
    if (std::find(versions.begin(), versions.end(), "v1") != versions.end()) preferred = "v1";
    return json{{"name", name},
                {"versions", vs},
                {"preferredVersion", {{"groupVersion", name + "/" + preferred}, {"version", preferred}}}};
  };
  Reply r;
  if (segs.size() == 1) {
    json list = json::array();
    for (const auto& [name, versions] : groups) list.push_back(groupJSON(name, versions));
    r = jsonReply(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}});
  } else if (segs.size() == 2) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == segs[1]; });
    if (g == groups.end()) return pathNotFound(rid);
    json body = groupJSON(g->first, g->second);
    body["kind"] = "APIGroup";
    body["apiVersion"] = "v1";
    r = jsonReply(200, body);
  } else {
    json resources = json::array();
    for (const auto& key : order_) {
      const auto& info = collections_.at(key).info;
      if (info.group != segs[1] || info.version != segs[2]) continue;
      json res = {{"name", info.resource},
                  {"singularName", info.singular},
                  {"namespaced", info.namespaced},
                  {"kind", info.kind},
                  {"verbs", info.verbs}};
      if (!info.shortNames.empty()) res["shortNames"] = info.shortNames;
      if (!info.categories.empty()) res["categories"] = info.categories;
      if (info.group == "kelvo.dev") addMCPExtensions(info.kind, res);
      resources.push_back(res);
      for (const auto& sub : info.subresources) {
        std::string kind = info.kind;
        std::vector<std::string> verbs{"get"};
        if (sub == "previews") {
          kind = "Preview";
          verbs = {"create"};
        } else if (sub == "tokens") {
          kind = "Token";
          verbs = {"create"};
        } else if (sub == "status") {
          verbs = {"get", "patch", "update"};
        } else if (sub == "messages" || sub == "team-controls") {
          verbs = {"create"};
        }
        resources.push_back({{"name", info.resource + "/" + sub},
                             {"singularName", ""},
                             {"namespaced", info.namespaced},
                             {"kind", kind},
                             {"verbs", verbs}});
      }
    }
    r = jsonReply(200, {{"kind", "APIResourceList"},
                        {"apiVersion", "v1"},
                        {"groupVersion", segs[1] + "/" + segs[2]},
                        {"resources", resources}});
  }
  std::string etag = fmt::format("\"{:016x}\"", std::hash<std::string>{}(r.body));
  r.headers.push_back({"ETag", etag});
  r.headers.push_back({"Cache-Control", "no-cache, private"});
  if (req.header("If-None-Match") == etag) {
    r.status = 304;
    r.body.clear();
    r.contentType.clear();
  }
  return r;
}

Reply Store::resources(const Request& req, const std::string& rid,
                       const std::vector<std::string>& segs) {
  const std::string& group = segs[1];
  const std::string& version = segs[2];
  std::vector<std::string> rest(segs.begin() + 3, segs.end());
  std::string ns;
  bool withNamespace = false;
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    ns = rest[1];
    withNamespace = true;
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty() || rest.size() > 3) return pathNotFound(rid);
  std::lock_guard lock(mu_);
  Collection* c = byPath(group, version, rest[0]);
  if (c == nullptr) return pathNotFound(rid);
  if (withNamespace && !c->info.namespaced) return pathNotFound(rid);
  std::string name = rest.size() >= 2 ? rest[1] : "";
  std::string sub = rest.size() == 3 ? rest[2] : "";
  if (c->info.namespaced && !withNamespace && !name.empty()) return pathNotFound(rid);
  auto allowed = [&](const char* verb) {
    return std::find(c->info.verbs.begin(), c->info.verbs.end(), verb) != c->info.verbs.end();
  };
  if (!sub.empty()) {
    if (std::find(c->info.subresources.begin(), c->info.subresources.end(), sub) ==
        c->info.subresources.end()) {
      return pathNotFound(rid);
    }
    return subresource(req, rid, *c, ns, name, sub);
  }
  const std::string& m = req.method;
  if (m == "GET" && (name.empty() || !req.queryValue("watch").empty())) {
    bool watch = truthy(req.queryValue("watch"));
    if (!allowed(watch ? "watch" : "list")) return methodNotAllowed(req, rid);
    return listOrWatch(req, rid, *c, ns, name);
  }
  if (m == "GET") {
    if (!allowed("get")) return methodNotAllowed(req, rid);
    auto it = c->objects.find({ns, name});
    if (it == c->objects.end()) return notFound(c->info, name, rid);
    if (wantsTable(req)) {
      return jsonReply(200, tableOf(c->info, {&it->second}, metaString(it->second, "resourceVersion"),
                                    std::chrono::system_clock::to_time_t(clock_->now())));
    }
    return jsonReply(200, it->second);
  }
  if (m == "POST" && name.empty()) {
    if (!allowed("create")) return methodNotAllowed(req, rid);
    if (c->info.namespaced && !withNamespace) return pathNotFound(rid);
    return create(req, rid, *c, ns);
  }
  if (m == "PATCH" && !name.empty()) {
    if (!allowed("patch")) return methodNotAllowed(req, rid);
    return patch(req, rid, *c, ns, name);
  }
  if (m == "PUT" && !name.empty()) {
    if (!allowed("update")) return methodNotAllowed(req, rid);
    return update(req, rid, *c, ns, name);
  }
  if (m == "DELETE" && !name.empty()) {
    if (!allowed("delete")) return methodNotAllowed(req, rid);
    return erase(req, rid, *c, ns, name);
  }
  return methodNotAllowed(req, rid);
}

Reply Store::listOrWatch(const Request& req, const std::string& rid, Collection& c,
                         const std::string& ns, const std::string& name) {
  auto labels = parseLabelSelector(req.queryValue("labelSelector"));
  if (!labels) return badRequest(labels.error().what(), rid);
  auto fields = parseFieldSelector(req.queryValue("fieldSelector"));
  if (!fields) return badRequest(fields.error().what(), rid);
  auto selected = [&](const json& o) {
    if (!ns.empty() && metaString(o, "namespace") != ns) return false;
    if (!name.empty() && metaString(o, "name") != name) return false;
    return matchesLabels(*labels, o) && matchesFields(*fields, o);
  };

  if (truthy(req.queryValue("watch"))) {
    auto w = std::make_shared<Watch>();
    w->resourceKey = keyOf(c.info);
    w->ns = ns;
    w->name = name;
    w->labelSelector = req.queryValue("labelSelector");
    w->fieldSelector = req.queryValue("fieldSelector");
    w->bookmarks = truthy(req.queryValue("allowWatchBookmarks"));
    w->kind = c.info.kind;
    w->apiVersion = groupVersion(c.info);
    w->table = wantsTable(req);
    std::string from = req.queryValue("resourceVersion");
    if (from.empty() || from == "0") {
      for (const auto& [id, obj] : c.objects) {
        if (selected(obj)) w->push(watchLine(*w, "ADDED", obj));
      }
    } else {
      std::uint64_t start = 0;
      try {
        start = std::stoull(from);
      } catch (...) {
        return badRequest(fmt::format("invalid resourceVersion {:?}", from), rid);
      }
      if (start < compactedThrough_) {
        StatusExtras ex;
        ex.fix = "list again and watch from the new resourceVersion";
        ex.requestId = rid;
        w->push(eventLine(
            "ERROR", json::parse(dump(statusObject(
                         410, "Expired",
                         fmt::format("resourceVersion {} is older than the retained history", from),
                         ex, nullptr)))));
        w->finish();
      } else {
        for (const auto& ch : history_) {
          if (ch.rv > start && ch.key == w->resourceKey && selected(ch.object)) {
            w->push(watchLine(*w, ch.type, ch.object));
          }
        }
      }
    }
    // A watch the test closed while its request was on its way ends at once.
    if (req.sequence != 0 && req.sequence <= watchesClosedThrough_) w->finish();
    watches_.push_back(w);
    Reply r;
    r.watch = w;
    if (auto t = req.queryValue("timeoutSeconds"); !t.empty()) {
      try {
        r.watchTimeout = std::chrono::seconds(std::stoll(t));
      } catch (...) {
        return badRequest(fmt::format("invalid timeoutSeconds {:?}", t), rid);
      }
    }
    return r;
  }

  std::vector<const json*> items;
  for (const auto& [id, obj] : c.objects) {
    if (selected(obj)) items.push_back(&obj);
  }
  // The continue token is the (namespace, name) of the last item sent.
  if (auto token = req.queryValue("continue"); !token.empty()) {
    auto decoded = unhex(token);
    auto slash = decoded ? decoded->find('/') : std::string::npos;
    if (!decoded || slash == std::string::npos) {
      return badRequest("the provided continue parameter is not valid", rid);
    }
    auto after = std::make_pair(decoded->substr(0, slash), decoded->substr(slash + 1));
    std::erase_if(items, [&](const json* o) {
      return std::make_pair(metaString(*o, "namespace"), metaString(*o, "name")) <= after;
    });
  }
  std::string cont;
  long long remaining = 0;
  if (auto l = req.queryValue("limit"); !l.empty()) {
    long long limit = 0;
    try {
      limit = std::stoll(l);
    } catch (...) {
      return badRequest(fmt::format("invalid limit {:?}", l), rid);
    }
    if (limit > 0 && static_cast<std::size_t>(limit) < items.size()) {
      remaining = static_cast<long long>(items.size()) - limit;
      items.resize(static_cast<std::size_t>(limit));
      const json* last = items.back();
      cont = hex(metaString(*last, "namespace") + "/" + metaString(*last, "name"));
    }
  }
  std::string rv = std::to_string(rv_);
  if (wantsTable(req)) {
    json t = tableOf(c.info, items, rv, std::chrono::system_clock::to_time_t(clock_->now()));
    if (!cont.empty()) t["metadata"]["continue"] = cont;
    return jsonReply(200, t);
  }
  json meta = {{"resourceVersion", rv}};
  if (!cont.empty()) {
    meta["continue"] = cont;
    meta["remainingItemCount"] = remaining;
  }
  json arr = json::array();
  for (const json* o : items) arr.push_back(*o);
  return jsonReply(200, {{"kind", c.info.kind + "List"},
                         {"apiVersion", groupVersion(c.info)},
                         {"metadata", meta},
                         {"items", arr}});
}

Reply Store::create(const Request& req, const std::string& rid, Collection& c, const std::string& ns) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  std::string key = req.header("Idempotency-Key");
  std::string fingerprint = req.path + "\n" + req.body;
  if (!key.empty()) {
    if (auto it = replays_.find(key); it != replays_.end()) {
      if (it->second.fingerprint != fingerprint) {
        StatusExtras ex;
        ex.fix = "send a new Idempotency-Key for a different request";
        return errorReply(409, "IdempotencyKeyReused",
                          fmt::format("Idempotency-Key {} was already used for a different request", key),
                          rid, ex);
      }
      Reply r = it->second.reply;
      r.headers.push_back({"Idempotent-Replayed", "true"});
      return r;
    }
  }
  auto remember = [&](Reply r) {
    if (!key.empty() && !*dry) replays_[key] = Replay{fingerprint, r};
    return r;
  };

  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return badRequest("the request body is not a JSON object", rid);
  }
  if (obj.contains("kind") && obj["kind"] != c.info.kind) {
    return badRequest(fmt::format("the kind of the object ({}) does not match the resource {}",
                                  obj["kind"].is_string() ? obj["kind"].get<std::string>() : dump(obj["kind"]),
                                  qualified(c.info)),
                      rid);
  }
  if (obj.contains("apiVersion") && obj["apiVersion"] != groupVersion(c.info)) {
    return badRequest(fmt::format("the apiVersion of the object does not match {}", groupVersion(c.info)),
                      rid);
  }
  const std::string tag = evaluationTag(obj, ns);
  if (std::string accepted = req.header("If-Match"); !*dry && !accepted.empty() && accepted != tag) {
    StatusExtras ex;
    ex.fix = "run the dry run again, show its estimate and confirm with its etag";
    return errorReply(412, "PreconditionFailed",
                      fmt::format("the object no longer matches the accepted dry run (etag {})", accepted), rid, ex);
  }
  json& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::object();
  if (c.info.namespaced) {
    std::string bodyNs = metaString(obj, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return badRequest("the namespace of the provided object does not match the namespace sent on the request",
                        rid);
    }
  }
  if (auto bad = invalid(c, obj, rid)) return remember(std::move(*bad));
  std::string name = metaString(obj, "name");
  if (name.empty()) {
    std::string prefix = metaString(obj, "generateName");
    if (prefix.empty()) {
      StatusExtras ex;
      ex.fix = "fix the listed fields; `kelvo explain <kind>.<field>` documents each one";
      ex.causes.push_back({"metadata.name", "FieldValueRequired",
                           "Required value: name or generateName is required"});
      return remember(errorReply(422, "Invalid",
                                 fmt::format("{} is invalid: metadata.name: Required value",
                                             c.info.kind),
                                 rid, ex));
    }
    do {
      name = prefix + randomSuffix();
    } while (c.objects.count({ns, name}) != 0);
    meta["name"] = name;
  }
  // Server-owned fields are the server's to set.
  meta.erase("resourceVersion");
  meta.erase("uid");
  meta.erase("creationTimestamp");
  meta.erase("generation");
  meta.erase("managedFields");
  meta.erase("deletionTimestamp");
  if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = json::object();
  std::string who = req.principal.empty() ? "anonymous" : req.principal;
  meta["labels"][kCreatedBy] = who;

  if (auto it = c.objects.find({ns, name}); it != c.objects.end()) {
    auto differ = specDiff(it->second, obj);
    if (differ.empty()) return remember(jsonReply(200, it->second));
    json details = {{"name", name}, {"group", c.info.group}, {"kind", c.info.resource},
                    {"diff", join(differ, ", ")}};
    StatusExtras ex;
    ex.fix = "choose another name, delete the existing object, or apply the change with `kelvo apply`";
    return remember(errorReply(409, "AlreadyExists",
                               fmt::format("{} \"{}\" already exists with a different spec: {} differ",
                                           c.info.resource, name, join(differ, ", ")),
                               rid, ex, &details));
  }
  stamp(c, obj, ns);
  recordManager(obj, *manager, "Update", now());
  json answerOnly = json::object();
  if (auto hook = createHooks_.find(groupVersion(c.info) + "/" + c.info.kind); hook != createHooks_.end()) {
    if (auto refused = hook->second(req, obj, answerOnly, *dry)) return remember(std::move(*refused));
  }
  if (*dry) {
    obj["metadata"].erase("uid");
    Reply r = jsonReply(201, obj);
    r.headers.push_back({"ETag", tag});
    return r;
  }
  commit(c, "ADDED", obj);
  json answer = c.objects.at({ns, name});
  answer.merge_patch(answerOnly);
  return remember(jsonReply(201, answer));
}

Reply Store::patch(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                   const std::string& name) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  std::string type = asciiLower(req.header("Content-Type"));
  if (auto semi = type.find(';'); semi != std::string::npos) type = trim(type.substr(0, semi));
  json p = json::parse(req.body, nullptr, false);
  if (p.is_discarded()) return badRequest("the patch is not valid JSON", rid);
  const json& current = it->second;
  json result;
  if (type == "application/merge-patch+json" || type == "application/strategic-merge-patch+json") {
    if (!p.is_object()) return badRequest("a merge patch must be a JSON object", rid);
    result = current;
    result.merge_patch(p);
  } else if (type == "application/json-patch+json") {
    if (!p.is_array()) return badRequest("a JSON patch must be a JSON array of operations", rid);
    try {
      result = current.patch(p);
    } catch (const json::exception& e) {
      StatusExtras ex;
      ex.fix = "get the object again and build the patch from its newest version";
      return errorReply(422, "Invalid", fmt::format("the JSON patch cannot be applied: {}", e.what()), rid,
                        ex);
    }
  } else {
    return errorReply(415, "UnsupportedMediaType",
                      fmt::format("the body of the request was in an unknown format - accepted media "
                                  "types include: application/json-patch+json, "
                                  "application/merge-patch+json ({:?} given)",
                                  req.header("Content-Type")),
                      rid);
  }
  if (!result.is_object() || !result["metadata"].is_object()) {
    return badRequest("the patched object is not a valid object", rid);
  }
  if (metaString(result, "name") != name || metaString(result, "namespace") != ns) {
    return badRequest("a patch may not change the name or namespace of an object", rid);
  }
  std::string wanted = metaString(result, "resourceVersion");
  if (!wanted.empty() && wanted != metaString(current, "resourceVersion")) {
    return conflict(c.info, name, rid);
  }
  if (auto bad = invalid(c, result, rid)) return std::move(*bad);
  keepServerFields(result, current);
  result["apiVersion"] = current["apiVersion"];
  result["kind"] = current["kind"];
  if (result == current) return jsonReply(200, current);
  recordManager(result, *manager, "Update", now());
  if (result.value("spec", json()) != current.value("spec", json())) {
    result["metadata"]["generation"] = current["metadata"].value("generation", 1) + 1;
  }
  if (*dry) return jsonReply(200, result);
  return jsonReply(200, settle(c, std::move(result)));
}

Reply Store::update(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                    const std::string& name) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return badRequest("the request body is not a JSON object", rid);
  if (!obj["metadata"].is_object()) obj["metadata"] = json::object();
  if (metaString(obj, "name") != name) {
    return badRequest("the name of the object does not match the name on the URL", rid);
  }
  std::string wanted = metaString(obj, "resourceVersion");
  const json& current = it->second;
  if (!wanted.empty() && wanted != metaString(current, "resourceVersion")) return conflict(c.info, name, rid);
  if (auto bad = invalid(c, obj, rid)) return std::move(*bad);
  keepServerFields(obj, current);
  obj["apiVersion"] = current["apiVersion"];
  obj["kind"] = current["kind"];
  if (c.info.namespaced) obj["metadata"]["namespace"] = ns;
  int generation = current["metadata"].value("generation", 1);
  obj["metadata"]["generation"] =
      obj.value("spec", json()) != current.value("spec", json()) ? generation + 1 : generation;
  if (obj == current) return jsonReply(200, current);
  recordManager(obj, *manager, "Update", now());
  if (*dry) return jsonReply(200, obj);
  return jsonReply(200, settle(c, std::move(obj)));
}

// The options of a DELETE: from its DeleteOptions body, the query keys
// filling what the body leaves out.
struct deleteOptions {
  bool dryRun = false;
  std::string propagationPolicy;
  std::string preconditionRV, preconditionUID;
};

Result<deleteOptions> deleteOptionsOf(const Request& req) {
  deleteOptions o;
  auto dry = dryRun(req);
  if (!dry) return fail(dry.error());
  o.dryRun = *dry;
  o.propagationPolicy = req.queryValue("propagationPolicy");
  if (!trim(req.body).empty()) {
    json opts = json::parse(req.body, nullptr, false);
    if (opts.is_discarded() || !opts.is_object()) return fail(newError("the delete options are not a JSON object"));
    if (auto pre = opts.find("preconditions"); pre != opts.end() && pre->is_object()) {
      o.preconditionRV = pre->value("resourceVersion", "");
      o.preconditionUID = pre->value("uid", "");
    }
    if (auto p = opts.find("propagationPolicy"); p != opts.end() && p->is_string()) {
      o.propagationPolicy = p->get<std::string>();
    }
    if (auto d = opts.find("dryRun"); d != opts.end() && d->is_array()) {
      for (const auto& v : *d) {
        if (v != "All") return fail(errorf("Invalid dryRun value {}: the only accepted value is \"All\"", dump(v)));
        o.dryRun = true;
      }
    }
  }
  return o;
}

Reply Store::erase(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                   const std::string& name) {
  auto opts = deleteOptionsOf(req);
  if (!opts) return badRequest(opts.error().what(), rid);
  const std::string& policy = opts->propagationPolicy;
  if (!policy.empty() && policy != "Orphan" && policy != "Background" && policy != "Foreground") {
    StatusExtras ex;
    ex.causes.push_back({"propagationPolicy", "FieldValueNotSupported",
                         fmt::format("Unsupported value: {:?}: supported values: \"Foreground\", "
                                     "\"Background\", \"Orphan\"", policy)});
    return errorReply(422, "Invalid",
                      fmt::format("DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported "
                                  "value: {:?}: supported values: \"Foreground\", \"Background\", \"Orphan\"",
                                  policy),
                      rid, ex);
  }
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  if ((!opts->preconditionRV.empty() && opts->preconditionRV != metaString(it->second, "resourceVersion")) ||
      (!opts->preconditionUID.empty() && opts->preconditionUID != metaString(it->second, "uid"))) {
    return conflict(c.info, name, rid);
  }
  json obj = it->second;
  if (opts->dryRun) return jsonReply(200, obj);
  return removeObject(c, std::move(obj), policy.empty() ? "Background" : policy);
}

Reply Store::removeObject(Collection& c, json obj, const std::string& policy) {
  std::string uid = metaString(obj, "uid");
  std::string ns = metaString(obj, "namespace"), name = metaString(obj, "name");
  // A Foreground deletion waits for the dependents, which the emulator's
  // collector removes at once; an Orphan one lets them go their own way.
  if (policy == "Orphan") {
    releaseDependents(uid);
  } else if (policy == "Foreground") {
    removeDependents(uid);
  }
  if (hasFinalizers(obj)) {
    // Held by its finalizers: marked, and gone once the last is removed.
    if (!beingDeleted(obj)) {
      obj["metadata"]["deletionTimestamp"] = now();
      obj["metadata"]["deletionGracePeriodSeconds"] = 0;
      commit(c, "MODIFIED", obj);
    }
    return jsonReply(202, c.objects.at({ns, name}));
  }
  commit(c, "DELETED", obj);
  if (policy == "Background") removeDependents(uid);
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  return jsonReply(200, obj);
}

std::vector<std::pair<Store::Collection*, json>> Store::dependentsOf(const std::string& uid) {
  std::vector<std::pair<Collection*, json>> out;
  if (uid.empty()) return out;
  for (auto& [key, c] : collections_) {
    for (const auto& [id, obj] : c.objects) {
      const json& refs = obj["metadata"].value("ownerReferences", json::array());
      if (!refs.is_array()) continue;
      for (const auto& r : refs) {
        if (r.is_object() && r.value("uid", "") == uid) {
          out.emplace_back(&c, obj);
          break;
        }
      }
    }
  }
  return out;
}

void Store::removeDependents(const std::string& uid) {
  for (auto& [c, obj] : dependentsOf(uid)) removeObject(*c, std::move(obj), "Background");
}

void Store::releaseDependents(const std::string& uid) {
  for (auto& [c, obj] : dependentsOf(uid)) {
    json kept = json::array();
    for (const auto& r : obj["metadata"]["ownerReferences"]) {
      if (!(r.is_object() && r.value("uid", "") == uid)) kept.push_back(r);
    }
    if (kept.empty()) {
      obj["metadata"].erase("ownerReferences");
    } else {
      obj["metadata"]["ownerReferences"] = kept;
    }
    commit(*c, "MODIFIED", std::move(obj));
  }
}

void Store::keepServerFields(json& next, const json& current) {
  const json& cm = current["metadata"];
  json& nm = next["metadata"];
  for (const char* k : {"uid", "creationTimestamp", "resourceVersion", "managedFields", "deletionTimestamp",
                        "deletionGracePeriodSeconds"}) {
    if (cm.contains(k)) {
      nm[k] = cm[k];
    } else {
      nm.erase(k);
    }
  }
}

json Store::settle(Collection& c, json next) {
  if (beingDeleted(next) && !hasFinalizers(next)) {
    commit(c, "DELETED", next);
    next["metadata"]["resourceVersion"] = std::to_string(rv_);
    return next;
  }
  std::pair<std::string, std::string> id{metaString(next, "namespace"), metaString(next, "name")};
  commit(c, "MODIFIED", std::move(next));
  return c.objects.at(id);
}

Reply Store::subresource(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                         const std::string& name, const std::string& sub) {
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  if (sub == "previews" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("port") ||
        !body["port"].is_number_integer()) {
      return badRequest("a preview request needs an integer port", rid);
    }
    std::string url = fmt::format("{}/previews/{}/{}/{}/{}", baseURL_, c.info.resource,
                                  ns.empty() ? "-" : ns, name, body["port"].get<long long>());
    return jsonReply(200, {{"url", url}});
  }
  return methodNotAllowed(req, rid);
}

}  // namespace kelvo::emulator
