// The resource builder: resource arguments (KIND, KIND/NAME, KIND NAME…,
// k1,k2) and manifest sources (files, directories, standard input, web
// addresses) turned into resource infos: each object with its REST mapping,
// namespace and name, lists flattened into their items.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/kube/objectpath.h"
#include "internal/transport/transport.h"

namespace kelvo::kube {

// A REST mapping shared by the infos that have it: the items of a listing
// of thousands all point to one. Reads as a const RESTMapping; an empty one
// when never set.
class SharedMapping {
 public:
  SharedMapping() = default;
  SharedMapping(const RESTMapping& m) : p_(std::make_shared<const RESTMapping>(m)) {}  // NOLINT: reads as the value
  const RESTMapping& get() const { return p_ ? *p_ : empty(); }
  operator const RESTMapping&() const { return get(); }  // NOLINT
  const RESTMapping* operator->() const { return &get(); }
  const RESTMapping& operator*() const { return get(); }

 private:
  static const RESTMapping& empty();
  std::shared_ptr<const RESTMapping> p_;
};

struct Info {
  std::string source;  // manifest file, URL or "stdin"; "" for objects named by arguments
  std::string namespace_;
  std::string name;
  SharedMapping mapping;
  // The object; null when objects are not required and none was fetched.
  // A node of a shared document (the listing it came from), so a listing
  // of thousands of objects is held once and infos copy cheaply.
  json::NodeRef object;
};

// Resolves a resource argument ("jobs", "job", "jobs.kelvo.dev").
using ResourceResolver = std::function<Result<RESTMapping>(const std::string& resource)>;
// Resolves the kind of a manifest (group "" for the core group).
using KindResolver =
    std::function<Result<RESTMapping>(const std::string& group, const std::string& version, const std::string& kind)>;

// The server side of the builder, so it runs over any client.
class ObjectFetcher {
 public:
  virtual ~ObjectFetcher() = default;
  // One object; the server's error unchanged.
  virtual Result<json::Value> get(const kelvo::Context& ctx, const RESTMapping& m, const std::string& ns,
                                  const std::string& name) = 0;
  // A list (or a Table) of the resource in ns ("" for all namespaces).
  virtual Result<std::shared_ptr<json::Document>> list(const kelvo::Context& ctx, const RESTMapping& m, const std::string& ns,
                                   const std::string& labelSelector, const std::string& fieldSelector) = 0;
};

// What a run produced: the infos in source order, and the errors of single
// objects and sources that continue-on-error collected.
struct BuildResult {
  std::vector<Info> infos;
  std::vector<Error> errors;
  // The REST mappings of the resource arguments, in argument order.
  std::vector<RESTMapping> mappings;
};

// kubectl's aggregate of several errors: the one error itself, or
// "[e1, e2]" (duplicates dropped).
Error aggregateErrors(const std::vector<Error>& errors);

class Builder {
 public:
  Builder& resolvers(ResourceResolver resourceFor, KindResolver kindFor);
  Builder& fetcher(std::shared_ptr<ObjectFetcher> f);
  // The namespace of objects and arguments that name none.
  Builder& defaultNamespace(std::string ns);
  Builder& allNamespaces(bool all);
  Builder& labelSelector(std::string s);
  Builder& fieldSelector(std::string s);
  // Manifest sources: files, directories (".json", ".yaml", ".yml" files;
  // subdirectories only when recursive), "-" (alone) and http(s) URLs.
  Builder& filenames(std::vector<std::string> paths, bool recursive);
  Builder& stdinReader(std::shared_ptr<Reader> in);
  // A manifest held in memory, read before the other sources; name stands
  // for it in errors and in the infos' source.
  Builder& stream(std::string data, std::string name);
  // Fetches URLs; a URL source without one fails.
  Builder& urlTransport(transport::RoundTripperPtr rt);
  // Resource-type-or-name arguments; with allowEmptySelector a bare kind
  // lists every object, otherwise it is an error.
  Builder& resourceArgs(std::vector<std::string> args, bool allowEmptySelector);
  Builder& singleResourceType(bool on = true);
  // GET fresh copies of the objects the manifests name.
  Builder& latest(bool on = true);
  // Fetch the objects that arguments name (off: infos carry names only).
  Builder& requireObject(bool on = true);
  Builder& continueOnError(bool on = true);
  Builder& flatten(bool on = true);

  // Runs the builder. Fails at once on argument misuse ("resource(s) were
  // provided, but no name was specified", "you must specify only one
  // resource", "standard input cannot be used for multiple arguments", …)
  // and on mapping errors of arguments; other errors are collected in the
  // result (or returned at once without continue-on-error).
  Result<BuildResult> run(const kelvo::Context& ctx);

  // Runs and fails with the aggregate of any collected error.
  Result<std::vector<Info>> infos(const kelvo::Context& ctx);

 private:
  Status visitSources(const kelvo::Context& ctx, BuildResult& out);
  Status visitStream(std::string_view data, const std::string& source, BuildResult& out);
  Status addObject(json::Value obj, const std::string& source, BuildResult& out);
  Status collect(BuildResult& out, Error e);

  ResourceResolver resourceFor_;
  KindResolver kindFor_;
  std::shared_ptr<ObjectFetcher> fetcher_;
  std::string namespace_;
  bool allNamespaces_ = false;
  std::string labelSelector_, fieldSelector_;
  bool selectorSet_ = false;
  std::vector<std::string> paths_;
  bool recursive_ = false;
  std::shared_ptr<Reader> stdin_;
  std::vector<std::pair<std::string, std::string>> streams_;  // (name, data)
  transport::RoundTripperPtr urlRT_;
  std::vector<std::string> args_;
  bool allowEmptySelector_ = false;
  bool singleType_ = false;
  bool latest_ = false;
  bool requireObject_ = true;
  bool continueOnError_ = false;
  bool flatten_ = false;
};

// True for a List of the server: items an array (or null) and a kind that
// ends in "List".
bool isList(const json::Node& obj);
// An item of list as the builder keeps it: with the list's kind (less
// "List") and version when it names none, as lists from the server leave
// them out; what it adds is made in doc.
json::Node completeItem(json::Document& doc, const json::Node& list, json::Node item);
// What completeItem takes from a list, read once for all its items.
struct ListNames {
  std::string_view kind;  // less "List"
  std::string_view apiVersion;
  static ListNames of(const json::Node& list);
};
json::Node completeItem(json::Document& doc, const ListNames& names, json::Node item);

// Splits one manifest stream into its objects: a stream whose first
// non-blank byte is "{" or "[" is read as concatenated JSON texts, any
// other as YAML documents; empty and null documents are skipped. Errors
// read "error parsing SOURCE: …".
Result<std::vector<json::Value>> decodeManifestStream(std::string_view data, const std::string& source);

}  // namespace kelvo::kube
