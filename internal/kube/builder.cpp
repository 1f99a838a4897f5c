/*
 * Turns manifests and command-line arguments into a flat list of infos, each pairing a resource
 * mapping with a name, a namespace and, where there is one, an object. Setters only record
 * options; run() checks them, resolves the arguments, reads streams and paths, then fetches or
 * lists what the arguments name. Manifest text goes through visitStream() and
 * decodeManifestStream() to addObject(), which splits lists and fills in namespaces. Failures tied
 * to one item pass through collect(), which either stops the run or records the error so the rest
 * can go on. infos() wraps run() for callers that want all or nothing.
 */
#include "internal/kube/builder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internal/base/memory.h"
#include "internal/base/native.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/json/splitter.h"
#include "internal/kube/status.h"
#include "internal/yaml/yaml.h"

namespace kelvo::kube {

const RESTMapping& SharedMapping::empty() {
  static const RESTMapping none;
  return none;
}

namespace fs = std::filesystem;

namespace {

// Applied only to files found by walking a directory; a file named directly is read whatever its
// extension. The comparison is case-sensitive.
bool hasManifestExtension(const fs::path& p) {
  auto ext = p.extension().string();
  return ext == ".json" || ext == ".yaml" || ext == ".yml";
}

bool isURL(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A missing key, a value that is no string and a non-object all come back as "", so callers treat
// them alike as not given.
std::string stringField(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string metaField(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto md = obj.find("metadata");
  if (md == obj.end()) return "";
  return stringField(*md, key);
}

void setNamespace(json::Value& obj, const std::string& ns) {
  if (!obj.is_object()) return;
  // The index operator inserts a null when there is no metadata, and the next line turns that, or
  // any other non-object, into an empty object that can take the key.
  json::Value& md = obj["metadata"];
  if (!md.is_object()) md = json::Value::object();
  md["namespace"] = ns;
}

// A listing the server refused as a bad request or did not find, told the
// way kubectl's builder tells it (which resource, which selectors), still as
// the server's error: only the message gains the context.
Error listingError(const Error& err, const RESTMapping& m, const std::string& labelSelector,
                   const std::string& fieldSelector) {
  const auto* se = dynamic_cast<const apiError*>(err.node());
  if (se == nullptr) return err;
  const apiStatus& st = se->status();
  // The reason decides when there is one; the code counts only without it. A 400 whose reason is
  // "Invalid" therefore keeps its message unchanged.
  bool badRequest = st.reason == "BadRequest" || (st.reason.empty() && st.code == 400);
  bool notFound = st.reason == "NotFound" || (st.reason.empty() && st.code == 404);
  if (!badRequest && !notFound) return err;
  std::string resource = gotext::quote(m.group + "/" + m.version + ", Resource=" + m.resource);
  apiStatus changed = st;
  if (labelSelector.empty() && fieldSelector.empty()) {
    changed.message = fmt::format("Unable to list {}: {}", resource, st.message);
  } else {
    changed.message = fmt::format("Unable to find {} that match label selector {}, field selector {}: {}", resource,
                                  gotext::quote(labelSelector), gotext::quote(fieldSelector), st.message);
  }
  // Status and body are carried over, so code that looks at the reason or code of the error still
  // finds them.
  return Error(std::make_shared<apiError>(std::move(changed), se->body()));
}

// Both tests are needed: an items field alone may belong to an ordinary object. A null items still
// counts, since Go writes a nil slice that way.
bool isList(const json::Value& obj) {
  if (!obj.is_object()) return false;
  auto items = obj.find("items");
  if (items == obj.end() || !(items->is_array() || items->is_null())) return false;
  return stringField(obj, "kind").ends_with("List");
}

// The items of a list, each with the list's kind (less "List") and version
// when it names none, as lists from the server leave them out.
std::vector<json::Value> listItems(json::Value& list) {
  std::vector<json::Value> out;
  auto& items = list["items"];
  if (!items.is_array()) return out;
  std::string kind = stringField(list, "kind");
  // Needs a list that isList() accepted, whose kind ends in "List" and so has at least four
  // characters. "DeploymentList" becomes "Deployment", and plain "List" becomes "", which leaves
  // the items' kinds alone.
  kind.resize(kind.size() - 4);
  std::string apiVersion = stringField(list, "apiVersion");
  out.reserve(items.size());
  for (auto& item : items) {
    if (item.is_object()) {
      if (!item.contains("kind") && !kind.empty()) item["kind"] = kind;
      if (!item.contains("apiVersion") && !apiVersion.empty()) item["apiVersion"] = apiVersion;
    }
    // Items are moved out, so the list is hollow afterwards and must not be used again.
    out.push_back(std::move(item));
  }
  return out;
}

// The same questions of a listing's nodes.
std::string_view stringField(const json::Node& obj, std::string_view key) {
  const json::Node* v = obj.stringAt(key);
  return v != nullptr ? v->str() : std::string_view();
}

std::string metaField(const json::Node& obj, std::string_view key) {
  const json::Node* md = obj.find("metadata");
  return md != nullptr ? std::string(stringField(*md, key)) : std::string();
}

// The items of a listing as nodes of its document, each completed.
std::vector<json::NodeRef> listItems(const std::shared_ptr<json::Document>& doc) {
  std::vector<json::NodeRef> out;
  const json::Node& list = doc->root();
  const json::Node* items = list.find("items");
  if (items == nullptr || !items->isArray()) return out;
  // A changed item is a new node written over its slot.
  auto slots = doc->itemsOf(*items);
  out.reserve(slots.size());
  // item has to stay a reference: the address given to refInto() is that of the slot in the
  // document, which a loop copy would not outlive.
  for (json::Node& item : slots) {
    item = completeItem(*doc, list, item);
    out.push_back(json::refInto(doc, &item));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk, without newline translation on platforms that
  // do it.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return fail(errorf("open {}: {}", path, ec.message() == "No such file or directory" ? "no such file or directory"
                                                                                         : ec.message()));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool isList(const json::Node& obj) {
  const json::Node* items = obj.find("items");
  if (items == nullptr || !(items->isArray() || items->isNull())) return false;
  return stringField(obj, "kind").ends_with("List");
}

// Derives the list's names afresh on each call. Code completing many items of one list can call
// ListNames::of() once and use the other overload.
json::Node completeItem(json::Document& doc, const json::Node& list, json::Node item) {
  if (!item.isObject()) return item;
  return completeItem(doc, ListNames::of(list), item);
}

ListNames ListNames::of(const json::Node& list) {
  std::string_view kind = stringField(list, "kind");
  // The last four characters go without a look at what they are, so the list should be one
  // isList() accepts. The min keeps a shorter or missing kind from underflowing; it just becomes
  // empty.
  kind.remove_suffix(std::min<std::size_t>(kind.size(), 4));
  // Both fields are views of the list's own text, so the result must not outlive that text.
  return ListNames{kind, stringField(list, "apiVersion")};
}

json::Node completeItem(json::Document& doc, const ListNames& names, json::Node item) {
  if (!item.isObject()) return item;
  std::string_view kind = names.kind, apiVersion = names.apiVersion;
  // Only an absent key is filled in; one present with a null or empty value stays. The result
  // replaces item, so the apiVersion step below builds on a node that already has its kind.
  if (item.find("kind") == nullptr && !kind.empty()) item = doc.with(item, "kind", doc.string(kind));
  if (item.find("apiVersion") == nullptr && !apiVersion.empty()) {
    item = doc.with(item, "apiVersion", doc.string(apiVersion));
  }
  return item;
}

// The first non-blank character picks the format: { or [ means concatenated JSON, anything else
// YAML. Blank input yields no objects and no error. A failure anywhere discards the objects
// decoded before it, so a source is taken whole or not at all.
Result<std::vector<json::Value>> decodeManifestStream(std::string_view data, const std::string& source) {
  std::vector<json::Value> out;
  std::size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return out;
  if (data[first] == '{' || data[first] == '[') {
    json::StreamSplitter split(data);
    for (;;) {
      auto t = split.next();
      if (!t) return fail(errorf("error parsing {}: {}", source, t.error().what()));
      if (!*t) break;
      // The split text is valid only until the next split.next(), so it is parsed within the same
      // round. A top-level array comes through as one value, which addObject() then reports as
      // having no kind.
      auto v = json::parse(**t);
      if (!v) return fail(errorf("error parsing {}: {}", source, v.error().what()));
      if (v->is_null()) continue;
      out.push_back(std::move(*v));
    }
    return out;
  }
  auto refused = [&](const Error& e) {
    return fail(errorf("error parsing {}: error converting YAML to JSON: {}", source, e.what()));
  };
  auto docs = yaml::parseAll(data);
  if (!docs) return refused(docs.error());
  for (auto& d : *docs) {
    // An empty YAML document, such as one between two separators, reads as null and is skipped
    // like a JSON null above.
    if (d.is_null()) continue;
    // .inf and .nan have no JSON form: sent, they would read as null.
    if (auto st = json::checkFinite(d); !st) return refused(st.error());
    out.push_back(std::move(d));
  }
  return out;
}

// Repeated messages are told once, in order of first appearance: errors a, b, a give "[a, b]".
// When only one distinct message remains the original error is returned, so its type and status
// survive; a combined one is plain text. Callers pass at least one error, as infos() does.
Error aggregateErrors(const std::vector<Error>& errors) {
  std::vector<std::string> seen;
  for (const auto& e : errors) {
    auto w = e.what();
    if (std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
  }
  if (seen.size() == 1) return errors.front();
  std::string msg = "[";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) msg += ", ";
    msg += seen[i];
  }
  msg += "]";
  return newError(msg);
}

// Each resolver is checked only where it is used: resourceFor for the types in arguments, kindFor
// for the objects in manifests.
Builder& Builder::resolvers(ResourceResolver resourceFor, KindResolver kindFor) {
  resourceFor_ = std::move(resourceFor);
  kindFor_ = std::move(kindFor);
  return *this;
}
Builder& Builder::fetcher(std::shared_ptr<ObjectFetcher> f) {
  fetcher_ = std::move(f);
  return *this;
}
Builder& Builder::defaultNamespace(std::string ns) {
  namespace_ = std::move(ns);
  return *this;
}
Builder& Builder::allNamespaces(bool all) {
  allNamespaces_ = all;
  // Clearing makes the order of calls matter: a defaultNamespace() made after this one puts a
  // namespace back, and allNamespaces(false) does not restore the one cleared.
  if (all) namespace_.clear();
  return *this;
}
Builder& Builder::labelSelector(std::string s) {
  auto a = s.find_first_not_of(" \t");
  // A blank selector counts as not given: it neither sets selectorSet_ nor clears an earlier
  // selector. Otherwise the ends are trimmed, so " app=web " has a = 1 and its last character at
  // 7, and the 7 characters between are kept.
  if (a == std::string::npos) return *this;
  labelSelector_ = s.substr(a, s.find_last_not_of(" \t") - a + 1);
  selectorSet_ = true;
  return *this;
}
Builder& Builder::fieldSelector(std::string s) {
  auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return *this;
  fieldSelector_ = s.substr(a, s.find_last_not_of(" \t") - a + 1);
  selectorSet_ = true;
  return *this;
}
Builder& Builder::filenames(std::vector<std::string> paths, bool recursive) {
  for (auto& p : paths) paths_.push_back(std::move(p));
  // Paths add up over several calls, but the last call's recursive flag holds for all of them.
  recursive_ = recursive;
  return *this;
}
Builder& Builder::stdinReader(std::shared_ptr<Reader> in) {
  stdin_ = std::move(in);
  return *this;
}
Builder& Builder::stream(std::string data, std::string name) {
  streams_.emplace_back(std::move(name), std::move(data));
  return *this;
}
Builder& Builder::urlTransport(transport::RoundTripperPtr rt) {
  urlRT_ = std::move(rt);
  return *this;
}
Builder& Builder::resourceArgs(std::vector<std::string> args, bool allowEmptySelector) {
  // Replaces earlier arguments, where filenames() and stream() add to theirs.
  args_ = std::move(args);
  allowEmptySelector_ = allowEmptySelector;
  return *this;
}
Builder& Builder::singleResourceType(bool on) {
  singleType_ = on;
  return *this;
}
Builder& Builder::latest(bool on) {
  latest_ = on;
  return *this;
}
Builder& Builder::requireObject(bool on) {
  requireObject_ = on;
  return *this;
}
Builder& Builder::continueOnError(bool on) {
  continueOnError_ = on;
  return *this;
}
Builder& Builder::flatten(bool on) {
  flatten_ = on;
  return *this;
}

// Success here means the error was recorded and the run goes on, not that the item is usable; the
// caller must still skip it. A failure must be passed up at once.
Status Builder::collect(BuildResult& out, Error e) {
  if (!continueOnError_) return fail(std::move(e));
  out.errors.push_back(std::move(e));
  return {};
}

Status Builder::addObject(json::Value obj, const std::string& source, BuildResult& out) {
  if (flatten_ && isList(obj)) {
    // The recursion also opens lists nested in lists. With flatten_ off, a list is resolved by its
    // own kind like any other object.
    for (auto& item : listItems(obj)) {
      if (auto st = addObject(std::move(item), source, out); !st) return st;
    }
    return {};
  }
  std::string kind = stringField(obj, "kind");
  std::string apiVersion = stringField(obj, "apiVersion");
  if (kind.empty()) return collect(out, errorf("Object 'Kind' is missing in '{}'", json::write(obj)));
  if (apiVersion.empty()) return collect(out, errorf("Object 'apiVersion' is missing in '{}'", json::write(obj)));
  // "apps/v1" gives group "apps" and version "v1"; a bare "v1" has no slash and belongs to the
  // core group, written as "".
  std::string group, version = apiVersion;
  if (auto slash = apiVersion.find('/'); slash != std::string::npos) {
    group = apiVersion.substr(0, slash);
    version = apiVersion.substr(slash + 1);
  }
  // A builder set up without a resolver fails the run outright, past collect(), because every
  // further object would fail the same way.
  if (!kindFor_) return fail(newError("the resource builder has no REST mapper"));
  auto m = kindFor_(group, version, kind);
  if (!m) return collect(out, wrapWith(fmt::format("unable to recognize {}: {}", gotext::quote(source), m.error().what()), m.error()));
  Info info;
  info.source = source;
  info.mapping = *m;
  info.name = metaField(obj, "name");
  // For a cluster-scoped kind the info's namespace stays empty even if the manifest names one.
  if (m->namespaced) {
    info.namespace_ = metaField(obj, "namespace");
    // The object's own namespace wins over the default. The default goes into both the info and
    // the object so the two agree, and it must be set before fromValue() below builds the document
    // from obj.
    if (info.namespace_.empty() && !namespace_.empty()) {
      info.namespace_ = namespace_;
      setNamespace(obj, namespace_);
    }
  }
  info.object = json::rootOf(json::fromValue(obj));
  out.infos.push_back(std::move(info));
  return {};
}

Status Builder::visitStream(std::string_view data, const std::string& source, BuildResult& out) {
  auto objs = decodeManifestStream(data, source);
  // One error stands for the whole source, since nothing of it was decoded.
  if (!objs) return collect(out, objs.error());
  for (auto& o : *objs) {
    if (auto st = addObject(std::move(o), source, out); !st) return st;
  }
  return {};
}

Status Builder::visitSources(const kelvo::Context& ctx, BuildResult& out) {
  // Streams come first, then paths in the order given, and that order is the order of the infos.
  for (const auto& [name, data] : streams_) {
    if (auto st = visitStream(data, name, out); !st) return st;
  }
  for (const auto& p : paths_) {
    if (p == "-") {
      if (!stdin_) return fail(newError("standard input is not available"));
      auto data = readAll(*stdin_);
      if (!data) {
        if (auto st = collect(out, data.error()); !st) return st;
        continue;
      }
      if (auto st = visitStream(*data, "stdin", out); !st) return st;
      continue;
    }
    if (isURL(p)) {
      if (!urlRT_) return fail(errorf("unable to read URL {}: no HTTP client", gotext::quote(p)));
      transport::Request req;
      req.method = "GET";
      req.url = p;
      req.ctx = ctx;
      auto resp = transport::send(*urlRT_, req);
      if (!resp) {
        if (auto st = collect(out, resp.error()); !st) return st;
        continue;
      }
      // Only 200 is accepted; other success codes are reported as errors too.
      if (resp->status != 200) {
        auto e = errorf("unable to read URL {}, server reported {} {}, status code={}", gotext::quote(p),
                        resp->status, transport::statusText(resp->status), resp->status);
        if (auto st = collect(out, e); !st) return st;
        continue;
      }
      std::string body;
      // A response without a body leaves the text empty, which decodes to no objects rather than
      // an error.
      if (resp->body) {
        auto b = readAll(*resp->body);
        if (!b) {
          if (auto st = collect(out, b.error()); !st) return st;
          continue;
        }
        body = std::move(*b);
      }
      if (auto st = visitStream(body, p, out); !st) return st;
      continue;
    }
    std::error_code ec;
    fs::path root = nativePath(p);
    auto status = fs::status(root, ec);
    if (ec || !fs::exists(status)) {
      if (auto st = collect(out, errorf("the path {} does not exist", gotext::quote(p))); !st) return st;
      continue;
    }
    std::vector<std::string> files;
    if (fs::is_directory(status)) {
      // Lexical order of whole paths, as filepath.Walk visits them.
      std::vector<fs::path> found;
      if (recursive_) {
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->is_regular_file(ec) && hasManifestExtension(it->path())) found.push_back(it->path());
        }
      } else {
        for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
          if (it->is_regular_file(ec) && hasManifestExtension(it->path())) found.push_back(it->path());
        }
      }
      // A walk that broke off drops the whole path, including files already found, so a partly
      // listed directory is never applied as if complete.
      if (ec) {
        if (auto st = collect(out, errorf("lstat {}: {}", p, ec.message())); !st) return st;
        continue;
      }
      std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return utf8Of(a) < utf8Of(b); });
      for (auto& f : found) files.push_back(utf8Of(f));
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      auto data = readFile(f);
      if (!data) {
        if (auto st = collect(out, data.error()); !st) return st;
        continue;
      }
      if (auto st = visitStream(*data, f, out); !st) return st;
    }
  }
  return {};
}

// Works in phases: split the arguments, refuse bad combinations, resolve mappings, visit the
// manifests, then handle the arguments. The refusals come before any file is read or request sent.
// Manifests and arguments may be combined; manifest infos come first.
Result<BuildResult> Builder::run(const kelvo::Context& ctx) {
  BuildResult out;
  // Arguments: either all in KIND/NAME form, or types followed by names.
  std::vector<std::string> types;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> tuples;
  // One slash anywhere puts all arguments in resource/name form, so a mix such as "pods web/a" is
  // refused below.
  bool anySlash = std::any_of(args_.begin(), args_.end(), [](const std::string& a) { return a.find('/') != std::string::npos; });
  if (anySlash) {
    for (const auto& a : args_) {
      auto slash = a.find('/');
      if (slash == std::string::npos) {
        return fail(newError(
            "there is no need to specify a resource type as a separate argument when passing arguments in "
            "resource/name form (e.g. 'kubectl get resource/<resource_name>' instead of 'kubectl get resource "
            "resource/<resource_name>'"));
      }
      // Refuses an empty resource ("/web"), an empty name ("pod/") and a second slash ("a/b/c").
      // What passes splits once: "pod/web" has its slash at 3 and gives "pod" and "web".
      if (slash == 0 || slash + 1 == a.size() || a.find('/', slash + 1) != std::string::npos) {
        return fail(newError("arguments in resource/name form must have a single resource and name"));
      }
      tuples.emplace_back(a.substr(0, slash), a.substr(slash + 1));
    }
  } else if (!args_.empty()) {
    std::string_view t = args_.front();
    // Splits the first argument at commas and skips empty pieces: in "pods,,svc" the commas at 4
    // and 5 give "pods", nothing, then "svc". The remaining arguments are names that apply to each
    // of the types.
    std::size_t from = 0;
    for (;;) {
      auto comma = t.find(',', from);
      std::string piece(t.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (!piece.empty()) types.push_back(piece);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    names.assign(args_.begin() + 1, args_.end());
  }

  std::size_t stdinCount = std::count(paths_.begin(), paths_.end(), "-");
  // Standard input can be read only once, so "-" must be the only path; giving it twice is refused
  // as well.
  if (stdinCount > 0 && paths_.size() > 1) {
    return fail(newError("standard input cannot be used for multiple arguments"));
  }
  if (paths_.empty() && streams_.empty() && args_.empty()) {
    return fail(newError("you must provide one or more resources by argument or filename"));
  }
  // A type alone would list everything of it, so that takes a selector or the caller's explicit
  // consent.
  if (!types.empty() && names.empty() && !selectorSet_ && !allowEmptySelector_) {
    return fail(newError("resource(s) were provided, but no name was specified"));
  }
  if (selectorSet_ && !names.empty()) return fail(newError("name cannot be provided when a selector is specified"));
  if (selectorSet_ && !tuples.empty()) {
    return fail(newError("selectors and the all flag cannot be used when passing resource/name arguments"));
  }
  if (allNamespaces_ && (!names.empty() || !tuples.empty())) {
    return fail(newError("a resource cannot be retrieved by name across all namespaces"));
  }

  // Mappings of the arguments; a mapping failure ends the run.
  std::vector<std::string> wanted = types;
  for (const auto& t : tuples) wanted.push_back(t.first);
  std::vector<RESTMapping> mappings;
  for (const auto& w : wanted) {
    if (!resourceFor_) return fail(newError("the resource builder has no REST mapper"));
    auto m = resourceFor_(w);
    if (!m) return fail(m.error());
    mappings.push_back(*m);
  }
  if (singleType_) {
    // Types are compared after resolving, so two spellings of the same resource count as one.
    // Manifest objects are not part of this check.
    std::vector<std::pair<std::string, std::string>> distinct;
    for (const auto& m : mappings) {
      std::pair<std::string, std::string> gr{m.group, m.resource};
      if (std::find(distinct.begin(), distinct.end(), gr) == distinct.end()) distinct.push_back(gr);
    }
    if (distinct.size() > 1) return fail(newError("you must specify only one resource"));
  }
  out.mappings = mappings;

  if (!paths_.empty() || !streams_.empty()) {
    if (auto st = visitSources(ctx, out); !st) return fail(st.error());
    // Runs before the arguments add their infos, so only objects from manifests are fetched again.
    if (latest_) {
      if (!fetcher_) return fail(newError("the resource builder has no client"));
      for (auto& info : out.infos) {
        auto fresh = fetcher_->get(ctx, info.mapping, info.namespace_, info.name);
        if (!fresh) {
          if (auto st = collect(out, fresh.error()); !st) return fail(st.error());
          // An empty object marks an info whose fetch failed. It is erased after the loop, as
          // removing it here would upset the iteration.
          info.object.reset();
          continue;
        }
        info.object = json::rootOf(json::fromValue(*fresh));
      }
      std::erase_if(out.infos, [](const Info& i) { return !i.object; });
    }
  }

  // Without requireObject_ no request is made, and the info carries only its mapping, name and
  // namespace. When a fetch fails and errors are being collected, the name gets no info at all.
  auto namedInfo = [&](const RESTMapping& m, const std::string& name) -> Status {
    Info info;
    info.mapping = m;
    info.name = name;
    info.namespace_ = m.namespaced ? namespace_ : "";
    if (requireObject_) {
      if (!fetcher_) return fail(newError("the resource builder has no client"));
      auto obj = fetcher_->get(ctx, m, info.namespace_, name);
      if (!obj) return collect(out, obj.error());
      info.object = json::rootOf(json::fromValue(*obj));
    }
    out.infos.push_back(std::move(info));
    return {};
  };

  if (!tuples.empty()) {
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      // Tuples follow the types in wanted, hence the offset; in resource/name form types is empty
      // and it is 0.
      if (auto st = namedInfo(mappings[types.size() + i], tuples[i].second); !st) return fail(st.error());
    }
  } else if (!types.empty() && !names.empty()) {
    // Goes type by type: types a,b with names x and y give a x, a y, b x, b y.
    for (std::size_t t = 0; t < types.size(); ++t) {
      for (const auto& n : names) {
        if (auto st = namedInfo(mappings[t], n); !st) return fail(st.error());
      }
    }
  } else if (!types.empty()) {
    if (!fetcher_) return fail(newError("the resource builder has no client"));
    for (std::size_t t = 0; t < types.size(); ++t) {
      const RESTMapping& m = mappings[t];
      // An empty namespace asks for the listing across the cluster, for cluster-scoped kinds as
      // well as for all namespaces.
      std::string ns = m.namespaced && !allNamespaces_ ? namespace_ : "";
      auto list = fetcher_->list(ctx, m, ns, labelSelector_, fieldSelector_);
      if (!list) {
        Error e = listingError(list.error(), m, labelSelector_, fieldSelector_);
        if (auto st = collect(out, e); !st) return fail(st.error());
        continue;
      }
      if (flatten_ && isList((*list)->root())) {
        auto items = listItems(*list);
        const SharedMapping shared(m);
        // A listing of thousands of objects fills megabytes of infos at once.
        // Room for a huge page more than they take lets huge pages back them
        // up to their end, not only up to the last whole one inside.
        std::size_t room = items.size();
        // The first test is in bytes, the addition in infos. With a page of 1000 bytes and infos
        // of 100, 12 items take 1200 bytes, so room grows by 10 to 22.
        if (room * sizeof(Info) >= kHugePageBytes) room += kHugePageBytes / sizeof(Info);
        out.infos.reserve(out.infos.size() + room);
        // Has to follow the reserve and precede the pushes: the advice is for this very block, and
        // its unused tail is still untouched. The reserve also ensures the pushes below do not
        // move the vector elsewhere.
        adviseHugePages(out.infos.data() + out.infos.size(), (out.infos.capacity() - out.infos.size()) * sizeof(Info));
        for (auto& item : items) {
          Info info;
          info.mapping = shared;
          info.name = metaField(*item, "name");
          info.namespace_ = metaField(*item, "namespace");
          // Moved last, since the name and namespace above are read through item.
          info.object = std::move(item);
          out.infos.push_back(std::move(info));
        }
        continue;
      }
      // An answer kept whole becomes one info with no name, holding the root of the listing.
      Info info;
      info.mapping = m;
      info.namespace_ = ns;
      info.object = json::rootOf(*list);
      out.infos.push_back(std::move(info));
    }
  }
  return out;
}

Result<std::vector<Info>> Builder::infos(const kelvo::Context& ctx) {
  auto r = run(ctx);
  if (!r) return fail(r.error());
  // A single collected error discards the infos that did succeed; callers that want both use
  // run().
  if (!r->errors.empty()) return fail(aggregateErrors(r->errors));
  return std::move(r->infos);
}

}  // namespace kelvo::kube
