#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/mcp/api.h"
#include "internal/records/codec.h"

namespace kelvo::mcp {

KELVO_RECORD_CODEC(Kind);

// The discovery document as Go decodes it: an object (or null) whose
// "resources" are kinds.
struct resourceList {
  std::vector<Kind> resources;
};
KELVO_RECORD(resourceList, KELVO_FIELD(resources, "resources", Always));
KELVO_RECORD_CODEC(resourceList);

namespace {

constexpr std::string_view kGroupPath = "/apis/kelvo.dev/v1";
constexpr std::string_view kOpenAPIPath = "/openapi/v3/apis/kelvo.dev/v1";


// The strings of a list node, or nullopt when it is not one (null counts
// as an empty list, as Go decodes it).
std::optional<std::vector<std::string>> strings(const json::Node& n) {
  std::vector<std::string> out;
  if (n.isNull()) return out;
  if (!n.isArray()) return std::nullopt;
  for (const json::Node& e : n.items()) {
    if (e.isNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.isString()) return std::nullopt;
    out.emplace_back(e.str());
  }
  return out;
}

// The value of an object's key matched as Go matches struct fields: the
// exact key first, else one equal to it without regard to case (the last
// such member, as Go's decoder keeps the last value it assigns).
const json::Node* member(const json::Node& obj, std::string_view key) {
  if (const json::Node* n = obj.find(key)) return n;
  const json::Node* found = nullptr;
  for (const json::Member& m : obj.members()) {
    if (gotext::equalFold(m.key.str(), key)) found = &m.value;
  }
  return found;
}

struct extension {
  std::vector<std::string> tools, states, requests;
};

// The extensions of the document's schemas by schema name; nullopt when the
// document does not read as one.
std::optional<std::map<std::string, extension, std::less<>>> extensions(const json::Node& doc) {
  if (!doc.isObject()) return std::nullopt;
  const json::Node* components = member(doc, "components");
  if (components == nullptr || components->isNull()) return std::nullopt;
  if (!components->isObject()) return std::nullopt;
  const json::Node* schemas = member(*components, "schemas");
  if (schemas == nullptr || !schemas->isObject()) return std::nullopt;
  std::map<std::string, extension, std::less<>> out;
  for (const json::Member& m : schemas->members()) {
    if (m.value.isNull()) continue;
    if (!m.value.isObject()) return std::nullopt;
    const json::Node* x = member(m.value, "x-kelvo-mcp");
    if (x == nullptr || x->isNull()) continue;
    if (!x->isObject()) return std::nullopt;
    extension e;
    for (auto [key, list] : {std::pair{"tools", &e.tools}, {"states", &e.states}, {"requests", &e.requests}}) {
      const json::Node* n = member(*x, key);
      if (n == nullptr) continue;
      auto v = strings(*n);
      if (!v) return std::nullopt;
      *list = std::move(*v);
    }
    out[std::string(m.key.str())] = std::move(e);
  }
  return out;
}

bool isDotSegment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

bool Kind::Supports(std::string_view gate) const {
  for (std::string_view universal : {"get", "events", "whoami", "explain", "describe", "api_resources"}) {
    if (gate == universal) return true;
  }
  return std::find(Tools.begin(), Tools.end(), gate) != Tools.end();
}

std::string Kind::Scope(bool write) const { return Plural + (write ? ":write" : ":read"); }

std::string escape(std::string_view s) { return gotext::pathEscape(s); }

Result<std::string> Kind::Path(std::string_view project, std::string_view name,
                               const std::vector<std::string>& segments) const {
  // A "." or ".." segment would climb the path on the server (or in any
  // client that normalises it): the object would not be this kind's.
  auto refuse = [](std::string_view what, std::string_view v) {
    return fail(errorf("{} {} cannot be a path segment", what, gotext::quote(v)));
  };
  std::string p(kGroupPath);
  if (Namespaced) {
    if (project.empty()) return fail(errorf("{} is project-scoped: pass project", KindName));
    if (isDotSegment(project)) return refuse("project", project);
    p += "/namespaces/" + escape(project);
  }
  p += "/" + Plural;
  if (!name.empty()) {
    if (isDotSegment(name)) return refuse("name", name);
    p += "/" + escape(name);
  }
  for (const auto& seg : segments) {
    if (isDotSegment(seg)) return refuse("segment", seg);
    p += "/" + escape(seg);
  }
  return p;
}

Result<const Kind*> Catalog::Lookup(std::string_view word) const {
  std::string w = asciiLower(word);
  for (const Kind& k : kinds_) {
    if (asciiLower(k.KindName) == w || k.Plural == w || k.Singular == w ||
        std::find(k.ShortNames.begin(), k.ShortNames.end(), w) != k.ShortNames.end()) {
      return &k;
    }
  }
  return fail(errorf("unknown kind {}: call api_resources for the list", gotext::quote(word)));
}

std::vector<std::string> Catalog::Names() const {
  std::vector<std::string> out;
  out.reserve(kinds_.size());
  for (const Kind& k : kinds_) out.push_back(k.KindName);
  std::sort(out.begin(), out.end());
  return out;
}

Result<Catalog> Discover(const CallContext& c, API& api) {
  Request req;
  req.Path = std::string(kGroupPath);
  auto r = api.Do(c, req);
  if (!r) return fail(r.error().wrap("discovery"));
  if (auto st = statusError(*r); !st) return fail(st.error().wrap("discovery"));
  resourceList list;
  if (auto st = records::fromJSON(r->Body, list); !st) {
    return fail(st.error().wrap("discovery"));
  }
  std::vector<Kind> kinds = std::move(list.resources);
  std::erase_if(kinds, [](const Kind& k) { return k.Plural.find('/') != std::string::npos; });
  return Catalog(annotate(c, api, std::move(kinds)));
}

std::vector<Kind> annotate(const CallContext& c, API& api, std::vector<Kind> kinds) {
  Request req;
  req.Path = std::string(kOpenAPIPath);
  auto r = api.Do(c, req);
  if (!r || !statusError(*r)) return kinds;
  auto doc = json::parseDocument(r->Body);
  if (!doc) return kinds;
  auto ext = extensions((*doc)->root());
  if (!ext) return kinds;
  for (Kind& k : kinds) {
    auto it = ext->find(k.KindName);
    if (it == ext->end()) continue;
    k.Tools = it->second.tools;
    k.States = it->second.states;
    k.Requests = it->second.requests;
  }
  return kinds;
}

}  // namespace kelvo::mcp
