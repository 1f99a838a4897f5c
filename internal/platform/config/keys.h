// The attributes of each configuration key and the binder that reads a
// section's keys from KELVO_ environment variables by them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/config/registry.h"

namespace kelvo::config {

// The minimum log level: "debug", "info", "warn" or "error".
enum class LogLevel { Debug, Info, Warn, Error };

// What the attributes of a key say, besides its name.
struct KeyFlags {
  const char* def = nullptr;  // the default, as text
  bool list = false;          // split at ","
  bool required = false;      // the variable must be set
  bool notEmpty = false;      // its value must not be empty
  bool secret = false;        // a credential: never in messages or listings
};

// One key of section S: its name below "KELVO_" (record prefixes included),
// its attributes, what operators find in it, and how its text is stored.
template <class S>
struct Key {
  std::string name;
  KeyFlags flags;
  std::string doc;
  std::function<Status(S&, std::string_view text)> set;
};

template <class S>
using Keys = std::vector<Key<S>>;

// Conversions of a variable's text to a field's type. Errors never quote the
// text: the binder adds the variable's name, and for keys that are not
// secret, the value.
Status convert(std::string_view text, std::string& out);
Status convert(std::string_view text, std::int32_t& out);
Status convert(std::string_view text, std::int64_t& out);
Status convert(std::string_view text, bool& out);
Status convert(std::string_view text, LogLevel& out);
Status convert(std::string_view text, std::vector<std::string>& out);

// A key stored in member m of S by the conversion of its type.
template <class S, class T>
Key<S> key(std::string name, T S::*m, KeyFlags flags, std::string doc) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) flags.list = true;
  return Key<S>{std::move(name), flags, std::move(doc),
                [m](S& s, std::string_view text) { return convert(text, s.*m); }};
}

// A key whose whole value is JSON, read by decode into member m (or, with
// m null, into the section itself).
template <class S, class T>
Key<S> jsonKey(std::string name, T S::*m, Status (*decode)(std::string_view, T&), KeyFlags flags, std::string doc) {
  return Key<S>{std::move(name), flags, std::move(doc),
                [m, decode](S& s, std::string_view text) { return decode(text, s.*m); }};
}
template <class S>
Key<S> wholeJSONKey(std::string name, Status (*decode)(std::string_view, S&), KeyFlags flags, std::string doc) {
  return Key<S>{std::move(name), flags, std::move(doc), [decode](S& s, std::string_view text) { return decode(text, s); }};
}

// The keys of record Sub kept in member m of S, each name after prefix.
template <class S, class Sub>
void nest(Keys<S>& out, std::string_view prefix, Sub S::*m, const Keys<Sub>& sub) {
  for (const auto& k : sub) {
    auto set = k.set;
    out.push_back(Key<S>{std::string(prefix) + k.name, k.flags, k.doc,
                         [m, set](S& s, std::string_view text) { return set(s.*m, text); }});
  }
}

// The variable of a key.
inline std::string variableOf(std::string_view name) { return "KELVO_" + std::string(name); }

// One key bound from env: absent (or empty) takes the default, else the zero
// value stays; required and not-empty keys name their variable; a failed
// conversion names the variable and, unless the key is secret, the value.
template <class S>
Status bindKey(S& s, const Key<S>& k, const Lookup& env) {
  std::string var = variableOf(k.name);
  std::optional<std::string> value = env(var);
  if (!value && k.flags.required) return fail(newError("required environment variable \"" + var + "\" is not set"));
  if (value && value->empty() && k.flags.notEmpty) {
    return fail(newError("environment variable \"" + var + "\" should not be empty"));
  }
  std::string text;
  if (value && !value->empty()) {
    text = std::move(*value);
  } else if (k.flags.def != nullptr) {
    text = k.flags.def;
  } else {
    return {};
  }
  if (auto st = k.set(s, text); !st) {
    std::string why = st.error().what();
    // Decoders of JSON settings may name the variable themselves.
    if (why.rfind(var + ":", 0) == 0) return fail(st.error());
    if (k.flags.secret) return fail(newError(var + ": " + why));
    return fail(newError(var + "=" + text + ": " + why));
  }
  return {};
}

// Every key of S; each failure on its own line, in key order.
template <class S>
Result<S> bindSection(const Keys<S>& keys, const Lookup& env) {
  S s{};
  std::string faults;
  for (const auto& k : keys) {
    if (auto st = bindKey(s, k, env); !st) {
      if (!faults.empty()) faults += "\n";
      faults += st.error().what();
    }
  }
  if (!faults.empty()) return fail(newError(std::move(faults)));
  return s;
}

// Faults gathered by a check, joined one per line (Go's errors.Join).
class Faults {
 public:
  void add(std::string message) { lines_.push_back(std::move(message)); }
  bool empty() const { return lines_.empty(); }
  Status status() const;

 private:
  std::vector<std::string> lines_;
};

// Registers section S for roles with its keys and, when S has one, its
// Validate. S::keys() is built here, at start-up.
template <class S>
void RegisterSection(std::string name, const std::vector<Role>& roles) {
  SectionOps ops;
  ops.name = std::move(name);
  auto keys = std::make_shared<const Keys<S>>(S::keys());
  ops.bind = [keys](const Lookup& env) -> Result<std::shared_ptr<const void>> {
    auto s = bindSection(*keys, env);
    if (!s) return fail(s.error());
    return std::shared_ptr<const void>(std::make_shared<const S>(std::move(*s)));
  };
  if constexpr (requires(const S& s) { s.Validate(); }) {
    ops.validate = [](const void* p) { return static_cast<const S*>(p)->Validate(); };
  }
  Register(std::type_index(typeid(S)), roles, std::move(ops));
}

}  // namespace kelvo::config
