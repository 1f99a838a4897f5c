// A Kubernetes-style type scheme: kinds registered by group, version and
// kind, each with a factory of its typed object, and the ordered list of
// registration functions that fills a scheme.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/records/fields.h"

namespace kelvo::kube {

struct GroupVersion {
  std::string group;
  std::string version;
  // "group/version", or "version" for the core group.
  std::string String() const;
  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

// Parses "group/version" or "version"; more than one "/" is an error.
Result<GroupVersion> parseGroupVersion(std::string_view apiVersion);

struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;
  GroupVersion groupVersion() const { return {group, version}; }
  // "group/version, Kind=kind", as Kubernetes prints it.
  std::string String() const;
  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// A typed object that the scheme made: JSON in and out.
class Object {
 public:
  virtual ~Object() = default;
  virtual GroupVersionKind groupVersionKind() const = 0;
  virtual void toJSON(nlohmann::ordered_json& out) const = 0;
  // Decodes the JSON of an object of this kind (unknown keys ignored).
  virtual Status fromJSON(const nlohmann::json& in) = 0;
};

// A record T held as a scheme object; T's codec is built elsewhere, by
// KELVO_RECORD_CODEC.
template <class T>
class Typed final : public Object {
 public:
  explicit Typed(GroupVersionKind gvk) : gvk_(std::move(gvk)) {}
  GroupVersionKind groupVersionKind() const override { return gvk_; }
  void toJSON(nlohmann::ordered_json& out) const override { records::encodeInto(value, out); }
  Status fromJSON(const nlohmann::json& in) override { return records::decode(in, value); }

  T value{};

 private:
  GroupVersionKind gvk_;
};

class Scheme {
 public:
  using Factory = std::function<std::unique_ptr<Object>()>;

  // Registers one kind. Registering a kind again is an error unless `type`
  // names the same C++ type (as Kubernetes allows re-registering a type).
  Status addKnownType(const GroupVersionKind& gvk, std::string_view type, Factory make);

  // Registers the typed kinds T... under gv, each by its T::kKind.
  template <class... T>
  Status add(const GroupVersion& gv) {
    // The fold stops at the first kind that fails; st holds its error.
    Status st;
    (void)((st = addOne<T>(gv), bool(st)) && ...);
    return st;
  }

  bool recognizes(const GroupVersionKind& gvk) const;
  // The kinds of gv in registration order.
  std::vector<std::string> kindsFor(const GroupVersion& gv) const;
  // Every registered kind, in registration order.
  const std::vector<GroupVersionKind>& allKinds() const { return order_; }

  // A fresh object of the kind; error `no kind "X" is registered for version "g/v"`.
  Result<std::unique_ptr<Object>> newObject(const GroupVersionKind& gvk) const;
  // Converts an unstructured object (apiVersion and kind set) into its typed
  // object; decoding errors are returned as they are.
  Result<std::unique_ptr<Object>> convert(const nlohmann::json& unstructured) const;

 private:
  template <class T>
  Status addOne(const GroupVersion& gv) {
    GroupVersionKind gvk{gv.group, gv.version, T::kKind};
    return addKnownType(gvk, T::kKind, [gvk] { return std::make_unique<Typed<T>>(gvk); });
  }

  struct Entry {
    std::string type;
    Factory make;
  };
  std::map<GroupVersionKind, Entry> kinds_;
  std::vector<GroupVersionKind> order_;
};

// The Kubernetes meta kinds every group version carries: Status,
// ListOptions, GetOptions and WatchEvent (kept as plain JSON).
Status addMetaKinds(Scheme& s, const GroupVersion& gv);
// The names addMetaKinds registers, in order.
const std::vector<std::string>& metaKindNames();

// An ordered list of registration functions; applying it runs them in
// order and stops at the first error, returning it.
class SchemeBuilder {
 public:
  using Func = std::function<Status(Scheme&)>;
  void add(Func f) { funcs_.push_back(std::move(f)); }
  Status addToScheme(Scheme& s) const;
  std::size_t size() const { return funcs_.size(); }

 private:
  std::vector<Func> funcs_;
};

}  // namespace kelvo::kube
