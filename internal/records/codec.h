// The codecs behind internal/records/fields.h. Include only from .cpp files.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/json/json.h"
#include "internal/records/fields.h"

namespace kelvo::records {

// ---- record detection -------------------------------------------------------

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(kelvoRecordFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};
template <class T>
inline constexpr bool isRecord = IsRecord<T>::value;

template <class T>
const char* recordName() {
  if constexpr (requires { T::kKind; }) {
    return T::kKind;
  } else {
    return kelvoRecordName(static_cast<const T*>(nullptr));
  }
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// What a JSON value is, in the words of Go's UnmarshalTypeError.
std::string jsonKindOf(const json::Value& v);

// Pushes a key onto the decoding path for one scope.
class PathScope {
 public:
  PathScope(DecodeContext& ctx, const char* key, const char* record)
      : ctx_(ctx), saved_(ctx.record) {
    ctx_.path.emplace_back(key);
    ctx_.record = record;
  }
  ~PathScope() {
    ctx_.path.pop_back();
    ctx_.record = saved_;
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  DecodeContext& ctx_;
  const char* saved_;
};

// ---- scalars ----------------------------------------------------------------

template <>
struct Codec<std::string> {
  static std::string typeName() { return "string"; }
  static bool empty(const std::string& v) { return v.empty(); }
  static void encode(const std::string& v, json::Ordered& out) { out = v; }
  static Status decode(const json::Value& in, std::string& v, DecodeContext& ctx) {
    if (in.is_null()) return {};
    if (!in.is_string()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    v = in.get<std::string>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static std::string typeName() { return "bool"; }
  static bool empty(bool v) { return !v; }
  static void encode(bool v, json::Ordered& out) { out = v; }
  static Status decode(const json::Value& in, bool& v, DecodeContext& ctx) {
    if (in.is_null()) return {};
    if (!in.is_boolean()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    v = in.get<bool>();
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string typeName() {
    std::string n = std::is_signed_v<T> ? "int" : "uint";
    return n + std::to_string(sizeof(T) * 8);
  }
  static bool empty(T v) { return v == 0; }
  static void encode(T v, json::Ordered& out) { out = v; }
  static Status decode(const json::Value& in, T& v, DecodeContext& ctx) {
    if (in.is_null()) return {};
    if (!in.is_number()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    if (in.is_number_float()) return fail(typeError(ctx, "number " + in.dump(), typeName()));
    if (in.is_number_unsigned()) {
      auto u = in.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail(typeError(ctx, "number " + in.dump(), typeName()));
      }
      v = static_cast<T>(u);
      return {};
    }
    auto i = in.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
        return fail(typeError(ctx, "number " + in.dump(), typeName()));
      }
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
        return fail(typeError(ctx, "number " + in.dump(), typeName()));
      }
    }
    v = static_cast<T>(i);
    return {};
  }
};

template <>
struct Codec<double> {
  static std::string typeName() { return "float64"; }
  static bool empty(double v) { return v == 0; }
  static void encode(double v, json::Ordered& out) { out = v; }
  static Status decode(const json::Value& in, double& v, DecodeContext& ctx) {
    if (in.is_null()) return {};
    if (!in.is_number()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    v = in.get<double>();
    return {};
  }
};

// Raw JSON kept as a tree (Go's json.RawMessage); an absent value is null.
template <>
struct Codec<json::Value> {
  static std::string typeName() { return "json.RawMessage"; }
  static bool empty(const json::Value& v) { return v.is_null(); }
  static void encode(const json::Value& v, json::Ordered& out) { out = json::toOrdered(v); }
  static Status decode(const json::Value& in, json::Value& v, DecodeContext&) {
    v = in;
    return {};
  }
};

// ---- containers -------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static std::string typeName() { return "*" + Codec<T>::typeName(); }
  static bool empty(const std::optional<T>& v) { return !v.has_value(); }
  static void encode(const std::optional<T>& v, json::Ordered& out) {
    if (!v) {
      out = nullptr;
      return;
    }
    Codec<T>::encode(*v, out);
  }
  static Status decode(const json::Value& in, std::optional<T>& v, DecodeContext& ctx) {
    if (in.is_null()) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return Codec<T>::decode(in, *v, ctx);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string typeName() { return "[]" + Codec<T>::typeName(); }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static void encode(const std::vector<T>& v, json::Ordered& out) {
    if (v.empty()) {
      out = nullptr;  // Go writes a nil slice as null; NonNull fields write [].
      return;
    }
    out = json::Ordered::array();
    for (const auto& e : v) {
      json::Ordered slot;
      Codec<T>::encode(e, slot);
      out.push_back(std::move(slot));
    }
  }
  static Status decode(const json::Value& in, std::vector<T>& v, DecodeContext& ctx) {
    if (in.is_null()) {
      v.clear();
      return {};
    }
    if (!in.is_array()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    std::vector<T> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (auto st = Codec<T>::decode(in[i], out[i], ctx); !st) return st;
    }
    v = std::move(out);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string typeName() { return "map[string]" + Codec<T>::typeName(); }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
  static void encode(const std::map<std::string, T>& v, json::Ordered& out) {
    if (v.empty()) {
      out = nullptr;
      return;
    }
    out = json::Ordered::object();
    for (const auto& [k, e] : v) Codec<T>::encode(e, out[k]);  // std::map: sorted by bytes
  }
  static Status decode(const json::Value& in, std::map<std::string, T>& v, DecodeContext& ctx) {
    if (in.is_null()) {
      v.clear();
      return {};
    }
    if (!in.is_object()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    for (auto it = in.begin(); it != in.end(); ++it) {
      T e{};
      if (auto st = Codec<T>::decode(it.value(), e, ctx); !st) return st;
      v[it.key()] = std::move(e);
    }
    return {};
  }
};

// ---- records ----------------------------------------------------------------

// The field-list codec of a record. Types with a custom decoder specialise
// Codec themselves and can fall back to this one (the "plain twin").
template <class T>
struct RecordCodec {
  static std::string typeName() { return recordName<T>(); }
  // Go's omitempty never leaves out a struct.
  static bool empty(const T&) { return false; }

  static void encode(const T& v, json::Ordered& out) {
    out = json::Ordered::object();
    encodeFields(v, out);
  }

  static void encodeFields(const T& v, json::Ordered& out) {
    std::apply([&](const auto&... f) { (encodeField(v, f, out), ...); },
               kelvoRecordFields(static_cast<const T*>(nullptr)));
  }

  static Status decode(const json::Value& in, T& v, DecodeContext& ctx) {
    if (in.is_null()) return {};
    if (!in.is_object()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
    return decodeFields(in, v, ctx);
  }

  static Status decodeFields(const json::Value& in, T& v, DecodeContext& ctx) {
    Status st;
    std::apply([&](const auto&... f) { ((st = decodeField(in, v, f, ctx), bool(st)) && ...); },
               kelvoRecordFields(static_cast<const T*>(nullptr)));
    return st;
  }

 private:
  template <class R, class M>
  static void encodeField(const T& v, const Field<R, M>& f, json::Ordered& out) {
    const M& value = v.*(f.member);
    if constexpr (isRecord<M>) {
      if (f.omit == Omit::Inline) {
        RecordCodec<M>::encodeFields(value, out);
        return;
      }
    }
    if (f.omit == Omit::Empty && Codec<M>::empty(value)) return;
    json::Ordered& slot = out[f.key];
    if (f.omit == Omit::NonNull && Codec<M>::empty(value)) {
      if constexpr (IsMap<M>::value) {
        slot = json::Ordered::object();
        return;
      } else if constexpr (IsVector<M>::value) {
        slot = json::Ordered::array();
        return;
      }
    }
    Codec<M>::encode(value, slot);
  }

  template <class R, class M>
  static Status decodeField(const json::Value& in, T& v, const Field<R, M>& f, DecodeContext& ctx) {
    M& value = v.*(f.member);
    if constexpr (isRecord<M>) {
      if (f.omit == Omit::Inline) return RecordCodec<M>::decodeFields(in, value, ctx);
    }
    auto it = in.find(f.key);
    if (it == in.end()) return {};
    PathScope scope(ctx, f.key, recordName<T>());
    return Codec<M>::decode(*it, value, ctx);
  }
};

template <class T>
struct Codec<T, std::enable_if_t<isRecord<T>>> : RecordCodec<T> {};

// ---- entry points -----------------------------------------------------------

template <class T>
nlohmann::ordered_json encode(const T& v) {
  json::Ordered out;
  Codec<T>::encode(v, out);
  return out;
}

template <class T>
void encodeInto(const T& v, nlohmann::ordered_json& out) {
  Codec<T>::encode(v, out);
}

template <class T>
Status decode(const nlohmann::json& in, T& v) {
  DecodeContext ctx;
  return Codec<T>::decode(in, v, ctx);
}

template <class T>
std::string toJSON(const T& v) {
  return json::write(encode(v));
}

template <class T>
Status fromJSON(std::string_view text, T& v) {
  auto tree = json::parse(text);
  if (!tree) return fail(tree.error());
  return decode(*tree, v);
}

}  // namespace kelvo::records
