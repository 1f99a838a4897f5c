/*
 * Keeps a kubeconfig as one JSON tree and offers typed reads and edits of its clusters, contexts
 * and users. parse() turns YAML into the tree and refuses bad input, first by version and kind,
 * then by walking the tree against a table of field types; write() fills in the usual top-level
 * fields and gives YAML back. Getters copy a few fields out and setters build whole entries, both
 * through helpers that search a section's list by name. Because the tree itself is kept, fields
 * the code doesn't know survive from parse to write unless their entry is set again.
 */
#include "internal/kube/kubeconfig.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "internal/codec/base64.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/yaml/yaml.h"

namespace kelvo::kube {

// The root is an object from the start and parse() puts only objects in its place, so the helpers
// can index it by key without a check.
struct Config::Doc {
  json::Value root = json::Value::object();
};

namespace {

const char* const kSections[] = {"clusters", "contexts", "users"};

// A scalar as the text a kubeconfig reader would take it for; names written
// by other tools may have come through YAML as numbers or booleans.
std::string scalarText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return json::write(v);
}

// A missing key, a null and a non-object all read as empty text, so callers can't tell them from a
// value that is set but empty.
std::string textAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return scalarText(*it);
}

// A linear search in which the first of several equal names wins; an entry with no name matches an
// empty one. The pointer leads into the document and is good only until the next edit.
const json::Value* findEntry(const json::Value& root, const char* section, const std::string& name) {
  auto it = root.find(section);
  if (it == root.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    if (e.is_object() && textAt(e, "name") == name) return &e;
  }
  return nullptr;
}

// Takes findEntry's result as it is, null included. A body that is absent or not an object gives
// null too, and the getters then return their struct with nothing filled in.
const json::Value* body(const json::Value* entry, const char* key) {
  if (entry == nullptr) return nullptr;
  auto it = entry->find(key);
  if (it == entry->end() || !it->is_object()) return nullptr;
  return &*it;
}

// Names come in file order, with equal names repeated and an empty string for an entry without
// one.
std::vector<std::string> namesOf(const json::Value& root, const char* section) {
  std::vector<std::string> out;
  auto it = root.find(section);
  if (it == root.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back(textAt(e, "name"));
  }
  return out;
}

void putEntry(json::Value& root, const char* section, const char* key, const std::string& name,
              json::Value content) {
  // operator[] adds the section if it is absent, and the next line turns a null one into a list,
  // so the first entry needs no preparation.
  json::Value& list = root[section];
  if (!list.is_array()) list = json::Value::array();
  json::Value entry = json::Value::object();
  entry["name"] = name;
  entry[key] = std::move(content);
  // The entry is replaced whole, not merged, so fields of the old body that content lacks are
  // gone. It keeps its place in the list; a new name goes to the end.
  for (auto& e : list) {
    if (e.is_object() && textAt(e, "name") == name) {
      e = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

bool dropEntry(json::Value& root, const char* section, const std::string& name) {
  auto it = root.find(section);
  if (it == root.end() || !it->is_array()) return false;
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (e->is_object() && textAt(*e, "name") == name) {
      // erase() invalidates the iterators, so the loop must end here. Only the first entry of that
      // name goes.
      it->erase(e);
      return true;
    }
  }
  return false;
}

// The shape of a kubeconfig as kubectl decodes it (the v1 Config types), so
// that a file kubectl refuses is refused here too, with kubectl's words.
struct Type {
  // Bytes is a string holding base64, and Raw takes any value. List and Map describe their members
  // through elem, Struct through fields.
  enum Kind { String, Bool, Bytes, List, Map, Struct, Raw } kind;
  std::string goName;  // as Go prints the type: "string", "[]v1.NamedCluster"
  // Not owned: it must point to a Type that lives as long as this one, which the statics and
  // keep() provide.
  const Type* elem = nullptr;
  std::vector<std::pair<std::string, const Type*>> fields;  // Struct
};

const Type& stringType() {
  static const Type t{Type::String, "string"};
  return t;
}
const Type& boolType() {
  static const Type t{Type::Bool, "bool"};
  return t;
}
const Type& bytesType() {
  static const Type t{Type::Bytes, "[]uint8"};
  return t;
}
const Type& rawType() {
  static const Type t{Type::Raw, "runtime.RawExtension"};
  return t;
}
// The composite types, owned here for the program's life (freed at its end,
// so that a leak check sees none).
const Type* keep(Type t) {
  // A deque, because emplace_back leaves its elements where they are; in a vector, growth would
  // break the pointers already handed out.
  static std::deque<Type> made;
  return &made.emplace_back(std::move(t));
}
// The name is built from the element's: a list of v1.NamedCluster is called []v1.NamedCluster, a
// map of string lists map[string][]string.
const Type* listOf(const Type& elem) { return keep(Type{Type::List, "[]" + elem.goName, &elem}); }
const Type* mapOf(const Type& elem) { return keep(Type{Type::Map, "map[string]" + elem.goName, &elem}); }

const Type& configType() {
  // Built once, on the first call, and from the inside out, since a type needs pointers to the
  // types of its fields. check() goes through fields in the order given here, so that order
  // decides which of several errors is reported. A field not listed is not checked.
  static const Type* config = [] {
    const Type* str = &stringType();
    const Type* boolean = &boolType();
    const Type* bytes = &bytesType();
    const Type* extension =
        keep(Type{Type::Struct, "v1.NamedExtension", nullptr, {{"name", str}, {"extension", &rawType()}}});
    const Type* extensions = listOf(*extension);
    const Type* preferences =
        keep(Type{Type::Struct, "v1.Preferences", nullptr, {{"colors", boolean}, {"extensions", extensions}}});
    const Type* cluster = keep(Type{Type::Struct, "v1.Cluster", nullptr,
                             {{"server", str},
                              {"tls-server-name", str},
                              {"insecure-skip-tls-verify", boolean},
                              {"certificate-authority", str},
                              {"certificate-authority-data", bytes},
                              {"proxy-url", str},
                              {"disable-compression", boolean},
                              {"extensions", extensions}}});
    const Type* envVar = keep(Type{Type::Struct, "v1.ExecEnvVar", nullptr, {{"name", str}, {"value", str}}});
    // Checked as a plain string, but an error names this Go type.
    const Type* mode = keep(Type{Type::String, "v1.ExecInteractiveMode"});
    const Type* exec = keep(Type{Type::Struct, "v1.ExecConfig", nullptr,
                          {{"command", str},
                           {"args", listOf(*str)},
                           {"env", listOf(*envVar)},
                           {"apiVersion", str},
                           {"installHint", str},
                           {"provideClusterInfo", boolean},
                           {"interactiveMode", mode}}});
    const Type* provider =
        keep(Type{Type::Struct, "v1.AuthProviderConfig", nullptr, {{"name", str}, {"config", mapOf(*str)}}});
    const Type* authInfo = keep(Type{Type::Struct, "v1.AuthInfo", nullptr,
                              {{"client-certificate", str},
                               {"client-certificate-data", bytes},
                               {"client-key", str},
                               {"client-key-data", bytes},
                               {"token", str},
                               {"tokenFile", str},
                               {"as", str},
                               {"as-uid", str},
                               {"as-groups", listOf(*str)},
                               {"as-user-extra", mapOf(*listOf(*str))},
                               {"username", str},
                               {"password", str},
                               {"auth-provider", provider},
                               {"exec", exec},
                               {"extensions", extensions}}});
    const Type* context = keep(Type{Type::Struct, "v1.Context", nullptr,
                             {{"cluster", str}, {"user", str}, {"namespace", str}, {"extensions", extensions}}});
    const Type* namedCluster =
        keep(Type{Type::Struct, "v1.NamedCluster", nullptr, {{"name", str}, {"cluster", cluster}}});
    const Type* namedContext =
        keep(Type{Type::Struct, "v1.NamedContext", nullptr, {{"name", str}, {"context", context}}});
    const Type* namedUser = keep(Type{Type::Struct, "v1.NamedAuthInfo", nullptr, {{"name", str}, {"user", authInfo}}});
    return keep(Type{Type::Struct, "v1.Config", nullptr,
                    {{"kind", str},
                     {"apiVersion", str},
                     {"preferences", preferences},
                     {"clusters", listOf(*namedCluster)},
                     {"users", listOf(*namedUser)},
                     {"contexts", listOf(*namedContext)},
                     {"current-context", str},
                     {"extensions", extensions}}});
  }();
  return *config;
}

// What Go's decoder calls a JSON value in its messages.
std::string jsonKind(const json::Value& v) {
  // A null would fall through to object; the callers deal with null before they ask.
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  return "object";
}

// The first value that does not fit its type, in the words of Go's
// decoder: the innermost struct that holds the field and the field's path
// of JSON keys.
std::optional<std::string> check(const json::Value& v, const Type& t, const std::string& owner,
                                 const std::string& path) {
  // null fits every type, as in Go's decoder, where it leaves such a field unset.
  if (v.is_null() || t.kind == Type::Raw) return std::nullopt;
  // With server: 5 in a cluster the text is: json: cannot unmarshal number into Go struct field
  // Cluster.clusters.cluster.server of type string. The first Cluster is the owner, the rest the
  // path.
  auto mismatch = [&](const Type& want) {
    return "json: cannot unmarshal " + jsonKind(v) + " into Go struct field " + owner + "." + path + " of type " +
           want.goName;
  };
  switch (t.kind) {
    case Type::String:
      if (!v.is_string()) return mismatch(t);
      return std::nullopt;
    case Type::Bool:
      if (!v.is_boolean()) return mismatch(t);
      return std::nullopt;
    case Type::Bytes:
      if (!v.is_string()) return mismatch(t);
      // Decoded only to see that it can be; the tree keeps the encoded text, and the error is the
      // codec's own.
      if (auto bytes = codec::unbase64(v.get_ref<const std::string&>()); !bytes) return bytes.error().what();
      return std::nullopt;
    case Type::List:
      if (!v.is_array()) return mismatch(t);
      // Owner and path stay the same for the elements, so a message doesn't say which one was
      // wrong. Map keys are left out of the path as well.
      for (const auto& e : v) {
        if (auto err = check(e, *t.elem, owner, path)) return err;
      }
      return std::nullopt;
    case Type::Map:
      if (!v.is_object()) return mismatch(t);
      for (const auto& [k, e] : v.items()) {
        if (auto err = check(e, *t.elem, owner, path)) return err;
      }
      return std::nullopt;
    case Type::Struct: {
      if (!v.is_object()) return mismatch(t);
      // Drops the package, so v1.Cluster becomes Cluster. From here down this struct is the owner,
      // while the path keeps growing from the root.
      std::string self = t.goName.substr(t.goName.find('.') + 1);
      for (const auto& [name, ft] : t.fields) {
        auto it = v.find(name);
        if (it == v.end()) continue;
        if (auto err = check(*it, *ft, self, path.empty() ? name : path + "." + name)) return err;
      }
      return std::nullopt;
    }
    case Type::Raw: break;
  }
  return std::nullopt;
}

// kubectl reads apiVersion and kind first and accepts only Config of v1
// (either may be left out).
std::optional<std::string> checkVersionKind(const json::Value& root) {
  const std::string prefix = "couldn't get version/kind; json parse error: json: cannot unmarshal ";
  if (!root.is_object()) {
    return prefix + jsonKind(root) +
           " into Go value of type struct { APIVersion string \"json:\\\"apiVersion,omitempty\\\"\"; Kind string "
           "\"json:\\\"kind,omitempty\\\"\" }";
  }
  std::string text[2];
  const char* keys[2] = {"apiVersion", "kind"};
  for (int i = 0; i < 2; ++i) {
    auto it = root.find(keys[i]);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_string()) return prefix + jsonKind(*it) + " into Go struct field ." + keys[i] + " of type string";
    text[i] = it->get<std::string>();
  }
  std::string group, version;
  const std::string& gv = text[0];
  auto slashes = std::count(gv.begin(), gv.end(), '/');
  // v1 is a bare version, apps/v1 a group and a version. An empty text and a lone slash leave both
  // empty, which counts as v1 further down.
  if (gv.empty() || gv == "/") {
  } else if (slashes == 0) {
    version = gv;
  } else if (slashes == 1) {
    group = gv.substr(0, gv.find('/'));
    version = gv.substr(gv.find('/') + 1);
  } else {
    return "unexpected GroupVersion string: " + gv;
  }
  if (group.empty() && version.empty()) version = "v1";
  std::string kind = text[1].empty() ? "Config" : text[1];
  // /v1 passes too, its group being empty, while apps/v1 is refused with: no kind "Config" is
  // registered for version "apps/v1".
  if (group.empty() && version == "v1" && kind == "Config") return std::nullopt;
  return "no kind \"" + kind + "\" is registered for version \"" + (group.empty() ? version : group + "/" + version) +
         "\" in scheme \"k8s.io/client-go/tools/clientcmd/api/latest/latest.go:50\"";
}

}  // namespace

// Doc is defined in this file, and unique_ptr needs the complete type to delete it, so the special
// members are defined here as well.
Config::Config() : doc_(std::make_unique<Doc>()) {}
// A deep copy: edits to one Config don't show in the other. redacted() builds on that.
Config::Config(const Config& o) : doc_(std::make_unique<Doc>(*o.doc_)) {}
Config& Config::operator=(const Config& o) {
  if (this != &o) doc_ = std::make_unique<Doc>(*o.doc_);
  return *this;
}
// A moved-from Config has no document; it may only be assigned to or destroyed.
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

Result<Config> Config::parse(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return fail(v.error());
  Config c;
  // A null document gives a fresh, empty Config rather than an error.
  if (v->is_null()) return c;
  // This goes first because check() needs an object at the top: with owner and path still empty,
  // its message could not name a place. It also puts version errors ahead of field errors.
  if (auto err = checkVersionKind(*v)) return fail(newError(*err));
  if (auto err = check(*v, configType(), "", "")) return fail(newError(*err));
  c.doc_->root = std::move(*v);
  return c;
}

std::string Config::write() const {
  // The defaults go into a copy, so writing doesn't alter the document. A field that is present
  // stays as it is, even if null.
  json::Value root = doc_->root;
  // The fields a kubeconfig writer always emits, so other tools see a
  // complete document even when we started from nothing.
  if (!root.contains("apiVersion")) root["apiVersion"] = "v1";
  if (!root.contains("kind")) root["kind"] = "Config";
  if (!root.contains("preferences")) root["preferences"] = json::Value::object();
  if (!root.contains("current-context")) root["current-context"] = "";
  for (const char* section : kSections) {
    // An absent section is written as null, not as an empty list; the readers and putEntry accept
    // that form when the file is parsed again.
    if (!root.contains(section)) root[section] = nullptr;
  }
  return yaml::write(root);
}

Config Config::redacted() const {
  Config out(*this);
  // Runs edit on the body of each entry in a section and passes by entries or bodies that are not
  // objects.
  auto bodies = [&](const char* section, const char* key, auto&& edit) {
    auto it = out.doc_->root.find(section);
    if (it == out.doc_->root.end() || !it->is_array()) return;
    for (auto& e : *it) {
      if (!e.is_object()) continue;
      auto b = e.find(key);
      if (b != e.end() && b->is_object()) edit(*b);
    }
  };
  // What kubectl hides: a text that is set, and data that decodes to at
  // least one byte (a key's data however short, as kubectl marks it first).
  auto replaceText = [](json::Value& b, const char* field, const char* with) {
    auto f = b.find(field);
    if (f != b.end() && f->is_string() && !f->get_ref<const std::string&>().empty()) *f = with;
  };
  auto replaceData = [](json::Value& b, const char* field, bool evenEmpty) {
    auto f = b.find(field);
    if (f == b.end() || !f->is_string()) return;
    const std::string& d = f->get_ref<const std::string&>();
    // Line breaks don't count as base64 data, so a text of nothing else is left alone; one other
    // character is enough to replace it. d refers to the string inside *f and must not be used
    // after the assignment.
    if (evenEmpty || d.find_first_not_of("\r\n") != std::string::npos) *f = "DATA+OMITTED";
  };
  bodies("users", "user", [&](json::Value& u) {
    replaceText(u, "token", "REDACTED");
    replaceText(u, "password", "REDACTED");
    replaceData(u, "client-key-data", true);
    replaceData(u, "client-certificate-data", false);
  });
  bodies("clusters", "cluster", [&](json::Value& c) { replaceData(c, "certificate-authority-data", false); });
  return out;
}

std::string Config::currentContext() const { return textAt(doc_->root, "current-context"); }

// The name is not checked against the contexts in the document.
void Config::setCurrentContext(const std::string& name) { doc_->root["current-context"] = name; }

std::vector<std::string> Config::clusterNames() const { return namesOf(doc_->root, "clusters"); }
std::vector<std::string> Config::contextNames() const { return namesOf(doc_->root, "contexts"); }
std::vector<std::string> Config::userNames() const { return namesOf(doc_->root, "users"); }

std::optional<Cluster> Config::cluster(const std::string& name) const {
  const json::Value* e = findEntry(doc_->root, "clusters", name);
  if (e == nullptr) return std::nullopt;
  Cluster c;
  // An entry without a usable body still gives a Cluster; nullopt is kept for a name that isn't
  // there.
  if (const json::Value* b = body(e, "cluster")) c.server = textAt(*b, "server");
  return c;
}

std::optional<ContextEntry> Config::context(const std::string& name) const {
  const json::Value* e = findEntry(doc_->root, "contexts", name);
  if (e == nullptr) return std::nullopt;
  ContextEntry c;
  if (const json::Value* b = body(e, "context")) {
    c.cluster = textAt(*b, "cluster");
    c.user = textAt(*b, "user");
    c.namespace_ = textAt(*b, "namespace");
    if (auto ex = b->find("extensions"); ex != b->end() && ex->is_array()) {
      for (const auto& x : *ex) {
        if (!x.is_object()) continue;
        NamedExtension n;
        n.name = textAt(x, "name");
        // An extension's content has no fixed shape, so it travels as JSON text, which setContext
        // parses back. A null leaves raw as it was initialized.
        if (auto raw = x.find("extension"); raw != x.end() && !raw->is_null())
          n.raw = json::write(*raw);
        c.extensions.push_back(std::move(n));
      }
    }
  }
  return c;
}

std::optional<User> Config::user(const std::string& name) const {
  const json::Value* e = findEntry(doc_->root, "users", name);
  if (e == nullptr) return std::nullopt;
  User u;
  if (const json::Value* b = body(e, "user")) {
    // Only exec settings are read out. A user with a token or certificate comes back with exec
    // unset, though the document still holds those fields.
    if (auto ex = b->find("exec"); ex != b->end() && ex->is_object()) {
      ExecConfig x;
      x.apiVersion = textAt(*ex, "apiVersion");
      x.command = textAt(*ex, "command");
      x.interactiveMode = textAt(*ex, "interactiveMode");
      if (auto args = ex->find("args"); args != ex->end() && args->is_array()) {
        for (const auto& a : *args) x.args.push_back(scalarText(a));
      }
      u.exec = std::move(x);
    }
  }
  return u;
}

void Config::setCluster(const std::string& name, const Cluster& c) {
  json::Value b = json::Value::object();
  // The server is the one field written, so setting a cluster that exists drops its other fields,
  // such as certificate-authority-data.
  b["server"] = c.server;
  putEntry(doc_->root, "clusters", "cluster", name, std::move(b));
}

void Config::setContext(const std::string& name, const ContextEntry& c) {
  json::Value b = json::Value::object();
  b["cluster"] = c.cluster;
  b["user"] = c.user;
  // Left out when empty, so a context without a namespace doesn't gain an empty field.
  if (!c.namespace_.empty()) b["namespace"] = c.namespace_;
  if (!c.extensions.empty()) {
    json::Value list = json::Value::array();
    for (const auto& x : c.extensions) {
      json::Value n = json::Value::object();
      n["name"] = x.name;
      // Stays null if the raw text is empty or doesn't parse, so the extension keeps its name
      // either way.
      json::Value raw = nullptr;
      if (!x.raw.empty()) {
        auto parsed = json::parse(x.raw);
        if (parsed) raw = std::move(*parsed);
      }
      n["extension"] = std::move(raw);
      list.push_back(std::move(n));
    }
    b["extensions"] = std::move(list);
  }
  putEntry(doc_->root, "contexts", "context", name, std::move(b));
}

void Config::setUser(const std::string& name, const User& u) {
  // Without exec the body stays an empty object, which still makes the user known by name.
  json::Value b = json::Value::object();
  if (u.exec) {
    json::Value x = json::Value::object();
    x["apiVersion"] = u.exec->apiVersion;
    x["command"] = u.exec->command;
    json::Value args = json::Value::array();
    for (const auto& a : u.exec->args) args.push_back(a);
    x["args"] = std::move(args);
    // What the Kubernetes writer emits for an exec user, so the file reads
    // the same after `kubectl config` rewrites it.
    x["env"] = nullptr;
    x["provideClusterInfo"] = false;
    if (!u.exec->interactiveMode.empty()) x["interactiveMode"] = u.exec->interactiveMode;
    b["exec"] = std::move(x);
  }
  putEntry(doc_->root, "users", "user", name, std::move(b));
}

// The result tells whether the name was there. One section is touched and no other: contexts that
// name a removed cluster stay, and so does current-context.
bool Config::removeCluster(const std::string& name) { return dropEntry(doc_->root, "clusters", name); }
bool Config::removeContext(const std::string& name) { return dropEntry(doc_->root, "contexts", name); }
bool Config::removeUser(const std::string& name) { return dropEntry(doc_->root, "users", name); }

}  // namespace kelvo::kube
