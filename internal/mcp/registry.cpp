/*
 * Builds the list of MCP tools, decides which of them a caller sees and runs them by name.
 * NewRegistry gathers the tool groups, leaves out the stdio ones where they do not apply and puts
 * the catalog's kind names into the schemas. Call finds its tool through Lookup, which searches
 * what Tools lets through for the caller's scopes, so a hidden tool and an unknown one give the
 * same error. The other functions derive JSON schemas from record descriptors, write schemas and
 * hints as text, and check or adapt raw JSON arguments.
 */
#include "internal/mcp/registry.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/mcp/localfiles.h"
#include "internal/mcp/tooldef.h"

namespace kelvo::mcp {

namespace {

// The caller keeps `first` across calls: the first member written clears it, and each later one
// puts a comma before itself.
void appendBool(std::string& out, std::string_view key, bool v, bool& first) {
  out += first ? "" : ",";
  first = false;
  json::appendString(out, key);
  out += v ? ":true" : ":false";
}

// The schema type of a record member by its Go type name.
Result<Schema::Property> propertyOf(const records::FieldDesc& f, std::span<const keyNote> notes) {
  Schema::Property p;
  p.name = f.key;
  // The search does not stop at a match, so the last note for a key wins; without one the
  // description stays empty and is left out of the schema.
  for (const keyNote& n : notes) {
    if (p.name == n.key) p.description = n.description;
  }
  std::string type = records::typeNameOf(f.ops());
  if (type == "string") {
    p.type = "string";
  } else if (type == "int64" || type == "int32") {
    p.type = "integer";
  } else if (type == "bool") {
    p.type = "boolean";
  } else if (type == "[]string") {
    p.type = "array";
  } else if (type == "json.RawMessage") {
    p.type = "object";
  } else {
    // A member type without a mapping fails the schema, and the error goes up through schemaOf,
    // rather than a property being published without a type.
    return fail(errorf("key {}: no schema type for {}", gotext::quote(f.key), type));
  }
  return p;
}

// Appends to s in declaration order and descends into inlined records, so their members land on
// the same level as the outer ones. After a failure s is half filled; schemaOf then drops it.
Status addFields(const records::RecordDesc& d, std::span<const keyNote> notes, Schema& s) {
  for (std::size_t i = 0; i < d.count; ++i) {
    const records::FieldDesc& f = d.fields[i];
    if (f.omit == records::Omit::Skip) continue;
    if (f.omit == records::Omit::Inline) {
      const records::RecordDesc* inner = f.ops().record;
      if (inner == nullptr) return fail(errorf("inline member of {} is no record", d.name));
      if (auto st = addFields(*inner, notes, s); !st) return st;
      continue;
    }
    auto p = propertyOf(f, notes);
    if (!p) return fail(p.error());
    // Everything not marked Empty is required: getIn yields just "kind". The name is copied here
    // before the next line moves the property away.
    if (f.omit != records::Omit::Empty) s.required.push_back(p->name);
    s.properties.push_back(std::move(*p));
  }
  return {};
}

}  // namespace

std::string Annotations::json() const {
  std::string out = "{";
  bool first = true;
  // An unset hint is left out, which differs from one set to false. The same holds for openWorld
  // below.
  if (destructive) appendBool(out, "destructiveHint", *destructive, first);
  appendBool(out, "idempotentHint", idempotent, first);
  if (openWorld) appendBool(out, "openWorldHint", *openWorld, first);
  appendBool(out, "readOnlyHint", readOnly, first);
  if (!title.empty()) {
    // The comma needs no check, since idempotentHint and readOnlyHint have been written by now.
    out += ",\"title\":";
    json::appendString(out, title);
  }
  out += "}";
  return out;
}

// The pointer leads into the properties vector, so adding a property may invalidate it.
Schema::Property* Schema::find(std::string_view name) {
  for (auto& p : properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string Schema::json() const {
  std::string out = R"({"type":"object","properties":{)";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const Property& p = properties[i];
    if (i > 0) out += ',';
    json::appendString(out, p.name);
    if (p.type == "array") {
      // Arrays may also be null, and their items are strings, as "[]string" is the one list type
      // propertyOf accepts. The property's object stays open here; description and enum may follow
      // before the brace that closes it.
      out += R"(:{"type":["null","array"],"items":{"type":"string"})";
    } else {
      out += R"(:{"type":)";
      json::appendString(out, p.type);
    }
    if (!p.description.empty()) {
      out += ",\"description\":";
      json::appendString(out, p.description);
    }
    if (!p.enumeration.empty()) {
      out += ",\"enum\":[";
      for (std::size_t k = 0; k < p.enumeration.size(); ++k) {
        if (k > 0) out += ',';
        json::appendString(out, p.enumeration[k]);
      }
      out += ']';
    }
    out += '}';
  }
  out += '}';
  if (!required.empty()) {
    out += ",\"required\":[";
    for (std::size_t i = 0; i < required.size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, required[i]);
    }
    out += ']';
  }
  out += R"(,"additionalProperties":false})";
  return out;
}

bool Scopes::Has(std::string_view scope) const {
  // No list at all means no restriction, whereas an empty list grants nothing.
  if (!list_) return true;
  return std::any_of(list_->begin(), list_->end(), [scope](const std::string& s) { return s == scope || s == "*"; });
}

// One shared instance, made on first use; both invalidArguments overloads wrap it, which gives
// their errors a common cause.
const kelvo::Error& errInvalidArguments() {
  static const kelvo::Error e = newError("mcp: invalid arguments");
  return e;
}

kelvo::Error invalidArguments(const kelvo::Error& readerError) {
  return wrapWith(errInvalidArguments().what() + "\n" + readerError.what(), errInvalidArguments(), readerError);
}

kelvo::Error invalidArguments(std::string_view explanation) {
  return wrapWith(fmt::format("{}: {}", errInvalidArguments().what(), explanation), errInvalidArguments());
}

Result<Schema> schemaOf(const records::RecordDesc& d, std::span<const keyNote> notes) {
  Schema s;
  if (auto st = addFields(d, notes, s); !st) return fail(st.error());
  return s;
}

namespace {

// Collects the names under which the members appear in JSON, inlined records included. The views
// point into the descriptor, which must outlive them.
void keysOf(const records::RecordDesc& d, std::vector<std::string_view>& out) {
  for (std::size_t i = 0; i < d.count; ++i) {
    const records::FieldDesc& f = d.fields[i];
    if (f.omit == records::Omit::Skip) continue;
    if (f.omit == records::Omit::Inline && f.ops().record != nullptr) {
      keysOf(*f.ops().record, out);
    } else {
      out.push_back(f.key);
    }
  }
}

}  // namespace

// Renames top-level members that differ from a record key only in case: {"Kind":"Job"} becomes
// {"kind":"Job"}. Values are copied as raw text and unknown keys are kept. When nothing is renamed
// the input comes back as it was, spacing included.
std::string foldKeys(std::string_view args, const records::RecordDesc& d) {
  // The reader throws on bad syntax and nothing here catches it, so the text is checked first;
  // whoever reads the arguments next gets to report the error.
  if (!isJSON(args)) return std::string(args);
  records::Reader r(args);
  if (r.peek() != records::Reader::Kind::Object) return std::string(args);
  std::vector<std::string_view> keys;
  keysOf(d, keys);
  std::string out = "{";
  std::string key;
  bool changed = false;
  r.beginObject();
  while (r.nextKey(key)) {
    std::string_view value = r.skip();
    // An exact match is left alone before any folding is tried, so a correctly spelled key is not
    // turned into another that differs in case.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      for (std::string_view k : keys) {
        if (gotext::equalFold(key, k)) {
          key = std::string(k);
          changed = true;
          break;
        }
      }
    }
    // out starts as "{", so a longer text means a member has been written. Duplicates made by
    // renaming both stay, in their order.
    if (out.size() > 1) out += ',';
    json::appendString(out, key, false);
    out += ':';
    out += value;
  }
  out += '}';
  return changed ? out : std::string(args);
}

// Keeps the members in order, duplicates included. Anything but one well-formed object gives
// nullopt.
std::optional<members> membersOf(std::string_view text) {
  try {
    records::Reader r(text);
    if (r.peek() != records::Reader::Kind::Object) return std::nullopt;
    members out;
    std::string key;
    r.beginObject();
    while (r.nextKey(key)) out.push_back({key, r.skip()});
    // Without this, text after the closing brace would go unnoticed.
    r.end();
    return out;
  } catch (const records::Reader::SyntaxError&) {
    return std::nullopt;
  }
}

std::optional<memberMap> memberMapOf(std::string_view text) {
  auto list = membersOf(text);
  if (!list) return std::nullopt;
  memberMap out;
  // Assignment lets the last of several equal keys win.
  for (const auto& m : *list) out[m.key] = m.value;
  return out;
}

// Accepts any single JSON value, not just objects; callers that need an object check the kind
// themselves.
bool isJSON(std::string_view text) {
  try {
    records::Reader r(text);
    r.skip();
    r.end();
    return true;
  } catch (const records::Reader::SyntaxError&) {
    return false;
  }
}

// One kind must meet both conditions: supporting the tool and having its read or write scope
// granted. With an empty catalog this is false, so tools gated by kind stay hidden.
bool Registry::allowed(const Scopes& scopes, const Tool& t) const {
  return std::any_of(Catalog.kinds().begin(), Catalog.kinds().end(), [&](const Kind& k) {
    return k.Supports(t.Kinds) && scopes.Has(k.Scope(t.Write));
  });
}

std::vector<const Tool*> Registry::Tools(const Scopes& scopes) const {
  std::vector<const Tool*> out;
  for (const Tool& t : tools) {
    // Three cases: no gate shows the tool to everyone, "events" depends on one fixed scope
    // whatever the kinds, and any other gate is checked against the catalog.
    bool visible = t.Kinds.empty() ? true : t.Kinds == "events" ? scopes.Has("events:read") : allowed(scopes, t);
    // The pointers lead into the registry's own vector and hold only while that is left unchanged.
    if (visible) out.push_back(&t);
  }
  return out;
}

const Tool* Registry::Lookup(std::string_view name, const Scopes& scopes) const {
  for (const Tool* t : Tools(scopes)) {
    if (t->Name == name) return t;
  }
  return nullptr;
}

Result<std::string> Registry::Call(const CallContext& c, std::string_view name, const Scopes& scopes,
                                   std::string_view args) const {
  const Tool* t = Lookup(name, scopes);
  if (t == nullptr) return fail(errorf("unknown tool {}", gotext::quote(name)));
  // Absent arguments are passed as an empty object, so the tool has JSON to parse.
  return t->run(c, *this, args.empty() ? std::string_view("{}") : args);
}

// Sets the descriptive part alone; the schema and the run function are not filled in here.
Tool tableTool(std::string name, std::string gate, bool write, mcp::Annotations hints, std::string description) {
  Tool t;
  t.Name = std::move(name);
  t.Kinds = std::move(gate);
  t.Write = write;
  t.Annotations = std::move(hints);
  t.Description = std::move(description);
  return t;
}

// All or nothing: the first failed definition is returned as the error and the tools before it are
// dropped.
Result<std::vector<Tool>> collectTools(std::vector<Result<Tool>> defs) {
  std::vector<Tool> out;
  out.reserve(defs.size());
  for (auto& t : defs) {
    if (!t) return fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<Tool>> allTools() {
  std::vector<Tool> out;
  for (auto group : {readTools, runTools, writeTools, stdioTools}) {
    auto tools = group();
    if (!tools) return fail(tools.error());
    for (Tool& t : *tools) out.push_back(std::move(t));
  }
  return out;
}

Result<Registry> NewRegistry(std::shared_ptr<mcp::API> api, mcp::Catalog catalog, std::shared_ptr<kelvo::Clock> clock,
                             bool stdio) {
  Registry r;
  r.API = std::move(api);
  r.Catalog = std::move(catalog);
  r.Clock = std::move(clock);
  r.Stdio = stdio;
  auto all = allTools();
  if (!all) return fail(all.error());
  // Read from r.Catalog because the parameter has been moved from above.
  std::vector<std::string> names = r.Catalog.Names();
  for (Tool& t : *all) {
    if (t.StdioOnly && !stdio) continue;
    // Fills in the allowed kinds unless the tool's definition brought its own list. With an empty
    // catalog no enum is written, so "kind" remains a free string. The pointer leads into t, so
    // this has to happen before t is moved below.
    if (Schema::Property* kind = t.Schema.find("kind"); kind && !r.Catalog.empty() && kind->enumeration.empty()) {
      kind->enumeration = names;
    }
    r.tools.push_back(std::move(t));
  }
  return r;
}

}  // namespace kelvo::mcp
