#include "internal/kube/kubeconfig.h"

#include <nlohmann/json.hpp>

#include "internal/json/json.h"
#include "internal/yaml/yaml.h"

namespace kelvo::kube {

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

std::string textAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return scalarText(*it);
}

const json::Value* findEntry(const json::Value& root, const char* section, const std::string& name) {
  auto it = root.find(section);
  if (it == root.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    if (e.is_object() && textAt(e, "name") == name) return &e;
  }
  return nullptr;
}

const json::Value* body(const json::Value* entry, const char* key) {
  if (entry == nullptr) return nullptr;
  auto it = entry->find(key);
  if (it == entry->end() || !it->is_object()) return nullptr;
  return &*it;
}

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
  json::Value& list = root[section];
  if (!list.is_array()) list = json::Value::array();
  json::Value entry = json::Value::object();
  entry["name"] = name;
  entry[key] = std::move(content);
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
      it->erase(e);
      return true;
    }
  }
  return false;
}

}  // namespace

Config::Config() : doc_(std::make_unique<Doc>()) {}
Config::Config(const Config& o) : doc_(std::make_unique<Doc>(*o.doc_)) {}
Config& Config::operator=(const Config& o) {
  if (this != &o) doc_ = std::make_unique<Doc>(*o.doc_);
  return *this;
}
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

Result<Config> Config::parse(std::string_view text) {
  auto v = yaml::parse(text);
  if (!v) return fail(v.error());
  Config c;
  if (v->is_null()) return c;
  if (!v->is_object()) return fail(newError("the kubeconfig document is not a mapping"));
  for (const char* section : kSections) {
    auto it = v->find(section);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_array()) return fail(errorf("{}: expected a list", section));
    for (const auto& e : *it) {
      if (!e.is_object()) return fail(errorf("{}: expected a list of named entries", section));
    }
  }
  if (auto it = v->find("current-context"); it != v->end() && (it->is_array() || it->is_object()))
    return fail(newError("current-context: expected a text"));
  c.doc_->root = std::move(*v);
  return c;
}

std::string Config::write() const {
  json::Value root = doc_->root;
  // The fields a kubeconfig writer always emits, so other tools see a
  // complete document even when we started from nothing.
  if (!root.contains("apiVersion")) root["apiVersion"] = "v1";
  if (!root.contains("kind")) root["kind"] = "Config";
  if (!root.contains("preferences")) root["preferences"] = json::Value::object();
  if (!root.contains("current-context")) root["current-context"] = "";
  for (const char* section : kSections) {
    if (!root.contains(section)) root[section] = nullptr;
  }
  return yaml::write(root);
}

std::string Config::currentContext() const { return textAt(doc_->root, "current-context"); }

void Config::setCurrentContext(const std::string& name) { doc_->root["current-context"] = name; }

std::vector<std::string> Config::clusterNames() const { return namesOf(doc_->root, "clusters"); }
std::vector<std::string> Config::contextNames() const { return namesOf(doc_->root, "contexts"); }
std::vector<std::string> Config::userNames() const { return namesOf(doc_->root, "users"); }

std::optional<Cluster> Config::cluster(const std::string& name) const {
  const json::Value* e = findEntry(doc_->root, "clusters", name);
  if (e == nullptr) return std::nullopt;
  Cluster c;
  if (const json::Value* b = body(e, "cluster")) c.server = textAt(*b, "server");
  return c;
}

std::optional<Context> Config::context(const std::string& name) const {
  const json::Value* e = findEntry(doc_->root, "contexts", name);
  if (e == nullptr) return std::nullopt;
  Context c;
  if (const json::Value* b = body(e, "context")) {
    c.cluster = textAt(*b, "cluster");
    c.user = textAt(*b, "user");
    c.namespace_ = textAt(*b, "namespace");
    if (auto ex = b->find("extensions"); ex != b->end() && ex->is_array()) {
      for (const auto& x : *ex) {
        if (!x.is_object()) continue;
        NamedExtension n;
        n.name = textAt(x, "name");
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
  b["server"] = c.server;
  putEntry(doc_->root, "clusters", "cluster", name, std::move(b));
}

void Config::setContext(const std::string& name, const Context& c) {
  json::Value b = json::Value::object();
  b["cluster"] = c.cluster;
  b["user"] = c.user;
  if (!c.namespace_.empty()) b["namespace"] = c.namespace_;
  if (!c.extensions.empty()) {
    json::Value list = json::Value::array();
    for (const auto& x : c.extensions) {
      json::Value n = json::Value::object();
      n["name"] = x.name;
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

bool Config::removeCluster(const std::string& name) { return dropEntry(doc_->root, "clusters", name); }
bool Config::removeContext(const std::string& name) { return dropEntry(doc_->root, "contexts", name); }
bool Config::removeUser(const std::string& name) { return dropEntry(doc_->root, "users", name); }

}  // namespace kelvo::kube
