/*
 * Turns a server's OpenAPI document into the text of kubectl explain. printExplanation fetches the
 * index, looks up the group version's document, parses it and passes it to renderPlaintext, which
 * learns the kind from the document's paths, finds its schema, walks the field path and lets
 * Renderer write the description and fields. Schemas resolves references and wrappers to pointers
 * into the parsed document, so that document must outlive it and what it returns. The text gathers
 * in one string passed by reference, and so what was rendered before a failure can still be
 * written.
 */
#include "internal/printers/explain.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::printers {

namespace {

using Value = json::Value;

constexpr std::string_view kRefPrefix = "#/components/schemas/";
// Descriptions are wrapped to this width, then indented by four blanks.
constexpr std::size_t kWrapWidth = 76;

// Gives null both for a missing key and for a value that is no object, so lookups can be chained
// without a type check between them. The pointer refers into v.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A missing key, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string textAt(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The schemas of one document and the way kubectl reads them.
class Schemas {
 public:
  explicit Schemas(const Value& doc) {
    if (const Value* c = member(doc, "components")) schemas_ = member(*c, "schemas");
  }

  // The component a "$ref" names, with its name; null when it names none.
  const Value* target(const Value& node, std::string* name = nullptr) const {
    // "#/components/schemas/dev.kelvo.Job" gives the name "dev.kelvo.Job". The name is stored
    // before the lookup, so a reference to an absent component returns null but still leaves its
    // name, which typeOf prints.
    std::string ref = textAt(node, "$ref");
    if (ref.empty() || !ref.starts_with(kRefPrefix) || schemas_ == nullptr) return nullptr;
    std::string n = ref.substr(kRefPrefix.size());
    if (name != nullptr) *name = n;
    return member(*schemas_, n);
  }
  // True for any "$ref" key, even one that target cannot resolve.
  bool hasRef(const Value& node) const { return member(node, "$ref") != nullptr; }

  // The next schema inward: the target of a reference, the first of allOf,
  // the items of an array, the values of a map; null at a schema that holds
  // properties or has nothing further.
  const Value* inner(const Value& node) const {
    // A reference hides whatever stands beside it: when it does not resolve, the walk ends here
    // instead of trying the sibling keys.
    if (hasRef(node)) return target(node);
    // Own properties come before the wrappers, so a map that also lists properties is explained by
    // those properties.
    if (properties(node) != nullptr) return nullptr;
    if (const Value* all = member(node, "allOf"); all != nullptr && all->is_array() && !all->empty()) {
      return &(*all)[0];
    }
    if (const Value* items = member(node, "items"); items != nullptr && items->is_object()) return items;
    if (const Value* add = member(node, "additionalProperties"); add != nullptr && add->is_object()) return add;
    return nullptr;
  }

  // The schema whose properties describe a field's value.
  const Value& holder(const Value& node) const {
    // For an array whose items refer to a component, the walk goes from the field to its items and
    // then to the component, where inner stops. The last schema reached is returned even when it
    // has no properties, so callers test for them. The bound on steps ends a chain of references
    // that leads back to itself.
    const Value* cur = &node;
    for (int depth = 0; depth < kMaxChain; ++depth) {
      const Value* next = inner(*cur);
      if (next == nullptr) break;
      cur = next;
    }
    return *cur;
  }

  // The name of the first component on the way to the holder, which marks
  // a type already being expanded; "" for inline schemas.
  std::string key(const Value& node) const {
    // A field with allOf: [{"$ref": X}] gives X after one step inward. An unresolved reference
    // yields no key, since inner returns null there and the loop ends.
    const Value* cur = &node;
    for (int depth = 0; depth < kMaxChain && cur != nullptr; ++depth) {
      std::string name;
      if (hasRef(*cur) && target(*cur, &name) != nullptr) return name;
      cur = inner(*cur);
    }
    return "";
  }

  // An empty properties object counts as none, which lets inner go on to allOf, items or
  // additionalProperties.
  static const Value* properties(const Value& node) {
    const Value* p = member(node, "properties");
    return p != nullptr && p->is_object() && !p->empty() ? p : nullptr;
  }

  // The type text kubectl shows between < and >.
  std::string typeOf(const Value& node, int depth = 0) const {
    // References do not recurse in this method, so depth counts the nesting of inline wrappers.
    if (depth > kMaxChain) return "Object";
    if (hasRef(node)) {
      std::string name;
      const Value* t = target(node, &name);
      std::string type = t != nullptr ? textAt(*t, "type") : "";
      // A component that is itself a plain value shows its JSON type; another shows the last part
      // of its dotted name, so "dev.kelvo.v1.JobSpec" becomes "JobSpec".
      if (type == "string" || type == "integer" || type == "number" || type == "boolean" || type == "array") return type;
      return name.substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
    }
    if (const Value* all = member(node, "allOf"); all != nullptr && all->is_array() && !all->empty()) {
      return typeOf((*all)[0], depth + 1);
    }
    std::string type = textAt(node, "type");
    if (type == "array") {
      const Value* items = member(node, "items");
      return "[]" + (items != nullptr && items->is_object() ? typeOf(*items, depth + 1) : std::string("Object"));
    }
    // A missing type is treated like an object. Nested wrappers add up from the outside in: an
    // array of maps of strings reads "[]map[string]string". An additionalProperties that is a
    // boolean gives plain "Object".
    if (type == "object" || type.empty()) {
      const Value* add = member(node, "additionalProperties");
      if (add != nullptr && add->is_object()) return "map[string]" + typeOf(*add, depth + 1);
    }
    if (type == "string" || type == "integer" || type == "number" || type == "boolean") return type;
    return "Object";
  }

  // The descriptions shown for a field: its own, then those of the schemas
  // it wraps. A reference stands for its target alone.
  void descriptions(const Value& node, std::vector<std::string>& out, int depth = 0) const {
    if (depth > kMaxChain) return;
    // Text beside a "$ref" is not collected. The depth limit is what ends the recursion when
    // references form a loop.
    if (hasRef(node)) {
      if (const Value* t = target(node)) descriptions(*t, out, depth + 1);
      return;
    }
    if (std::string d = textAt(node, "description"); !d.empty()) out.push_back(std::move(d));
    if (const Value* next = inner(node)) descriptions(*next, out, depth + 1);
  }

  // The component that carries the kind in x-kubernetes-group-version-kind.
  const Value* kind(std::string_view group, std::string_view version, std::string_view kind) const {
    // A component may list several group-version-kinds, and one entry has to match on all three
    // parts. A missing group reads as "", which matches the core group. The first matching
    // component wins.
    if (schemas_ == nullptr || !schemas_->is_object()) return nullptr;
    for (const auto& [name, schema] : schemas_->items()) {
      const Value* gvks = member(schema, "x-kubernetes-group-version-kind");
      if (gvks == nullptr || !gvks->is_array()) continue;
      for (const Value& gvk : *gvks) {
        if (textAt(gvk, "group") == group && textAt(gvk, "version") == version && textAt(gvk, "kind") == kind) {
          return &schema;
        }
      }
    }
    return nullptr;
  }

 private:
  // Chains of references longer than this are a malformed document.
  static constexpr int kMaxChain = 64;
  const Value* schemas_ = nullptr;
};

struct GroupVersionKind {
  std::string group, version, kind;
};

// The kind of a resource from the document's paths: an operation on the
// resource's collection or on one of its objects that names its kind.
std::optional<GroupVersionKind> kindOf(const Value& doc, const kube::RESTMapping& gvr) {
  const Value* paths = member(doc, "paths");
  if (paths == nullptr || !paths->is_object()) return std::nullopt;
  // The core group lives under "/api/v1/", a named one under "/apis/batch/v1/". The closing slash
  // keeps "v1" from matching paths of "v1beta1".
  std::string prefix = gvr.group.empty() ? "/api/" + gvr.version + "/" : "/apis/" + gvr.group + "/" + gvr.version + "/";
  for (const auto& [path, item] : paths->items()) {
    if (!path.starts_with(prefix)) continue;
    std::vector<std::string> segs;
    std::string_view rest = std::string_view(path).substr(prefix.size());
    while (!rest.empty()) {
      auto slash = rest.find('/');
      segs.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // "namespaces/{namespace}/jobs/{name}" becomes "jobs/{name}", so namespaced and cluster paths
    // pass the same test below. The minimum of three parts leaves "namespaces/{name}" whole, or
    // the namespaces resource itself would not be found.
    if (segs.size() >= 3 && segs[0] == "namespaces") segs.erase(segs.begin(), segs.begin() + 2);
    auto isParam = [](const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; };
    if (segs.empty() || segs.size() > 2 || segs[0] != gvr.resource) continue;
    // A second part must be a parameter such as "{name}". Subresources like "jobs/{name}/status"
    // have already dropped out with three parts.
    if (segs.size() == 2 && !isParam(segs[1])) continue;
    if (!item.is_object()) continue;
    for (const auto& [method, op] : item.items()) {
      // A path item also holds entries that are no operations, such as its list of parameters;
      // member returns null for those and they are skipped.
      const Value* gvk = member(op, "x-kubernetes-group-version-kind");
      if (gvk == nullptr || !gvk->is_object()) continue;
      return GroupVersionKind{textAt(*gvk, "group"), textAt(*gvk, "version"), textAt(*gvk, "kind")};
    }
  }
  return std::nullopt;
}

// An enum value as Go's templates print a decoded JSON value; the empty
// text as "" so it can be seen.
std::string enumText(const Value& v) {
  // The empty string is tested before other strings, as the general string case would print
  // nothing for it.
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return "\"\"";
  // Go decodes a JSON number into a float64, so integers take the way through double too.
  if (v.is_number()) return gotext::formatFloatV(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// The width limit applies before pad is added, so a full line is 76 code points plus the pad.
// Empty text still produces one line, holding the pad alone.
void appendIndented(std::string& out, std::string_view text, std::string_view pad) {
  std::string wrapped = wrapText(text, kWrapWidth);
  std::string_view rest = wrapped;
  while (true) {
    auto nl = rest.find('\n');
    out += pad;
    out += rest.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

// Appends to the caller's string and keeps references to it and to the schemas, so both must
// outlive the renderer. fieldList calls itself for nested fields when recursive is set.
class Renderer {
 public:
  Renderer(const Schemas& s, bool recursive, std::string& out) : s_(s), recursive_(recursive), out_(out) {}

  // history names the components open on the path from the root to this list; it is shared down
  // the recursion and restored on the way back.
  void fieldList(const Value& holder, const std::string& indent, std::set<std::string>& history) {
    const Value* props = Schemas::properties(holder);
    if (props == nullptr) return;
    std::set<std::string> required;
    if (const Value* req = member(holder, "required"); req != nullptr && req->is_array()) {
      for (const Value& r : *req) {
        if (r.is_string()) required.insert(r.get<std::string>());
      }
    }
    for (const auto& [name, field] : props->items()) {
      out_ += indent + name + "\t<" + s_.typeOf(field) + ">";
      if (required.contains(name)) out_ += " -required-";
      out_ += '\n';
      if (const Value* e = member(field, "enum"); e != nullptr && e->is_array() && !e->empty()) {
        out_ += indent + "enum: ";
        // At most four values are shown: five values A to E print as "A, B, C, D, ....".
        for (std::size_t i = 0; i < e->size() && i < 4; ++i) {
          if (i > 0) out_ += ", ";
          out_ += enumText((*e)[i]);
        }
        if (e->size() > 4) out_ += ", ....";
        out_ += '\n';
      }
      if (!recursive_) {
        // Only the field's own description is used here, not the one of a schema it refers to.
        std::string d = textAt(field, "description");
        if (d.empty()) {
          out_ += indent + "  <no description>\n";
        } else {
          appendIndented(out_, d, indent + "  ");
        }
        out_ += '\n';
        continue;
      }
      const Value& inner = s_.holder(field);
      if (Schemas::properties(inner) == nullptr) continue;
      std::string key = s_.key(field);
      // The field's own line is already written; just its nested fields are left out. Without this
      // test a type that contains itself would recurse without end.
      if (!key.empty() && history.contains(key)) continue;
      bool added = !key.empty() && history.insert(key).second;
      fieldList(inner, indent + "  ", history);
      // Closing the type again lets a sibling field of the same type be expanded too. Inline
      // schemas have no key, so they are not tracked.
      if (added) history.erase(key);
    }
  }

  // DESCRIPTION and FIELDS of the kind or of one field.
  void body(const Value& node, std::set<std::string> history) {
    // history arrives as a copy, so the changes made while listing fields do not reach the caller.
    std::vector<std::string> descs;
    s_.descriptions(node, descs);
    out_ += "DESCRIPTION:\n";
    if (descs.empty()) {
      out_ += "    <empty>\n";
    } else {
      for (const auto& d : descs) appendIndented(out_, d, "    ");
      out_ += "    \n";
    }
    const Value& holder = s_.holder(node);
    // A field of a plain type has no properties at its holder and gets a description without a
    // FIELDS part.
    if (Schemas::properties(holder) != nullptr) {
      out_ += "FIELDS:\n";
      fieldList(holder, "  ", history);
    }
    out_ += '\n';
  }

 private:
  const Schemas& s_;
  bool recursive_;
  std::string& out_;
};

// The no-break space U+00A0 is not among these, so it counts as part of a word and no line is cut
// there.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Blanks and the word after them are held back until the word ends, because a cut drops the
// blanks. current counts the code points already written on the line. With limit 5, "ab cd ef"
// writes "ab", then " cd" for a count of 5; the "e" would make 7, so a line break replaces the
// blank and the result is "ab cd" and "ef" on two lines.
std::string wrapText(std::string_view text, std::size_t limit) {
  std::string out, word, space;
  std::size_t current = 0, wordLen = 0, spaceLen = 0;
  auto flush = [&] {
    current += spaceLen + wordLen;
    out += space;
    out += word;
    space.clear();
    word.clear();
    spaceLen = wordLen = 0;
  };
  while (!text.empty()) {
    auto [r, size] = gotext::decodeRune(text);
    std::string_view bytes = text.substr(0, size);
    text.remove_prefix(size);
    if (r == '\n') {
      // Blanks before a given line break stay if they still fit on the line.
      if (word.empty()) {
        if (current + spaceLen <= limit) out += space;
        space.clear();
        spaceLen = 0;
      } else {
        flush();
      }
      out += '\n';
      current = 0;
    } else if (isSpace(r)) {
      // A run of blanks stays together: flushing happens at the first blank after a word, not at
      // the later ones.
      if (space.empty() || !word.empty()) flush();
      space += bytes;
      ++spaceLen;
    } else {
      word += bytes;
      ++wordLen;
      // A word that fits no line is left whole on a line of its own.
      if (current + spaceLen + wordLen > limit && wordLen < limit) {
        // On the fresh line the sum equals wordLen, and it passes the limit only once wordLen <
        // limit has become false, so a long word is moved down at most once and not cut inside.
        out += '\n';
        current = 0;
        space.clear();
        spaceLen = 0;
      }
    }
  }
  if (word.empty()) {
    if (current + spaceLen <= limit) out += space;
  } else {
    out += space;
    out += word;
  }
  return out;
}

// The core group has an empty name and leaves the slash in front: "/v1, Resource=pods".
std::string groupVersionResourceText(const kube::RESTMapping& m) {
  return m.group + "/" + m.version + ", Resource=" + m.resource;
}

Status renderPlaintext(const json::Value& document, const kube::RESTMapping& gvr,
                       const std::vector<std::string>& fieldPath, bool recursive, std::string& out) {
  auto gvk = kindOf(document, gvr);
  if (!gvk) return fail(errorf("GVR ({}) not found in OpenAPI schema", groupVersionResourceText(gvr)));
  if (!gvk->group.empty()) out += "GROUP:      " + gvk->group + "\n";
  out += "KIND:       " + gvk->kind + "\n";
  out += "VERSION:    " + gvk->version + "\n\n";

  // The heading lines are already in out at this point, so they remain when the component is not
  // found.
  Schemas s(document);
  const Value* kind = s.kind(gvk->group, gvk->version, gvk->kind);
  if (kind == nullptr) {
    return fail(errorf("GVK map[group:{} kind:{} version:{}] not found in OpenAPI schema", gvk->group, gvk->kind,
                       gvk->version));
  }
  Renderer r(s, recursive, out);
  if (fieldPath.empty()) {
    r.body(*kind, {});
    return {};
  }
  const Value* field = kind;
  for (const auto& name : fieldPath) {
    // Each name is looked up at the holder of the field before it, so a path such as spec,
    // containers, image passes through the array's items without a name for that step.
    const Value* props = Schemas::properties(s.holder(*field));
    const Value* next = props != nullptr ? member(*props, name) : nullptr;
    if (next == nullptr) return fail(errorf("field \"{}\" does not exist", name));
    field = next;
  }
  out += "FIELD: " + fieldPath.back() + " <" + s.typeOf(*field) + ">\n";
  if (const Value* e = member(*field, "enum"); e != nullptr && e->is_array() && !e->empty()) {
    out += "ENUM:\n";
    for (const Value& v : *e) out += "    " + enumText(v) + "\n";
  } else {
    out += "\n";
  }
  out += "\n";
  // A field that is a reference is explained as the schema it names; one
  // that wraps a reference (allOf, items, map values) keeps that name as
  // the first type already being expanded.
  std::set<std::string> history;
  if (!s.hasRef(*field)) {
    if (std::string key = s.key(*field); !key.empty()) history.insert(key);
  }
  const Value* shown = field;
  if (s.hasRef(*field)) {
    // An unresolved reference keeps the field itself as what is shown, and its body then says
    // "<empty>".
    if (const Value* t = s.target(*field)) shown = t;
  }
  r.body(*shown, std::move(history));
  return {};
}

Status printExplanation(const kelvo::Context& ctx, const std::vector<std::string>& fieldPath, Writer& w, Sink to,
                        kube::OpenAPIV3& client, const kube::RESTMapping& gvr, bool recursive,
                        std::string_view outputFormat) {
  auto paths = client.paths(ctx);
  if (!paths) return fail(paths.error().wrap("failed to fetch list of groupVersions"));
  // Index keys have no leading slash, unlike the paths inside the document that kindOf reads.
  std::string docPath = gvr.group.empty() ? "api/" + gvr.version : "apis/" + gvr.group + "/" + gvr.version;
  auto it = paths->find(docPath);
  if (it == paths->end()) return fail(errorf("couldn't find resource for \"{}\"", groupVersionResourceText(gvr)));
  auto text = client.schema(ctx, it->second);
  if (!text) return fail(text.error().wrap("failed to fetch openapi schema for " + docPath));
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error().wrap("failed to parse openapi schema for " + docPath));
  if (outputFormat != "plaintext") return fail(errorf("unrecognized format: {}", outputFormat));
  std::string out;
  Status st = renderPlaintext(*doc, gvr, fieldPath, recursive, out);
  // The text goes out before st is looked at, so a partial explanation is still shown. If writing
  // fails too, the write error is the one returned.
  if (auto wst = w.write(shown(out, to)); !wst) return wst;
  return st;
}

}  // namespace kelvo::printers
