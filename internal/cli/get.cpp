/*
 * Lists or fetches resources for `kelvo get`, prints them and, with --watch, keeps printing
 * changes as they arrive. newGetCmd binds the flags, turns the offering filters into field
 * selector terms and calls runGet, which gives a listingFetcher to the kube builder and prints the
 * result as server tables or through an object printer. The fetcher is shared with the builder and
 * gathers state that is read after the build: the resource versions seen and a listing whose items
 * were set aside. watchListing has to run after the build, because it takes its mapping, names and
 * starting version from there.
 */
#include "internal/cli/get.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/watch.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/text/jsonpath/jsonpath.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::getter, core::sessionGetter, core::refOf, core::userLabel;

namespace {

// Both failures of offeringFilter::selector use this text: a wrong number of arguments, and a word
// that is not an offering alias.
constexpr std::string_view kOfferingsUsage =
    "--gpu, --count, --region and --interruptible filter offerings: use `kelvo get gpus`";

// Expects a lower-case word; the caller lowers it first, so "GPUs" matches too. The transparent
// std::less<> lets a string_view be looked up without building a std::string.
bool isOfferingAlias(std::string_view word) {
  static const std::set<std::string, std::less<>> aliases = {"gpus", "offerings", "offering", "ofr"};
  return aliases.contains(word);
}

// Terms joined by a comma must all hold, so each added term narrows the result. The comma is left
// out while the selector is empty: "" with "a=1" gives "a=1", and adding "b=2" gives "a=1,b=2".
void appendTerm(std::string& selector, std::string_view term) {
  if (!selector.empty()) selector += ",";
  selector += term;
}

// The Accept header of the listing, the choice of printer and the Accept header of the watch all
// follow from this one test, so they have to keep using it together.
bool tableMode(const getOptions& o) { return o.output.empty() || o.output == "wide"; }

// Tests the type at each level before reading it, so a value of another shape gives "" and not an
// exception.
std::string metaResourceVersion(const json::Value& obj) {
  if (!obj.is_object()) return "";
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return "";
  auto rv = md->find("resourceVersion");
  if (rv == md->end() || !rv->is_string()) return "";
  return rv->get<std::string>();
}

// The builder's server side for get: table media type in table mode, and a
// record of the resource versions the listing saw, so that a following
// watch starts where the listing ended. With itemsAside, a listing is read
// with its items set aside, for a printer that prints them one at a time;
// the builder then sees a List of no items.
class listingFetcher final : public kube::ObjectFetcher {
 public:
  listingFetcher(kube::DynamicClient d, bool table, bool itemsAside)
      : d_(std::move(d)), table_(table), itemsAside_(itemsAside) {}

  Result<json::Value> get(const Context& ctx, const kube::RESTMapping& m, const std::string& ns,
                          const std::string& name) override {
    auto r = client(m, ns).get(ctx, name);
    // Only a successful get adds an entry, in the order of the calls; an object without a version
    // adds "", which watchFrom treats as not a number.
    if (r) objectVersions.push_back(metaResourceVersion(*r));
    return r;
  }
  Result<std::shared_ptr<json::Document>> list(const Context& ctx, const kube::RESTMapping& m, const std::string& ns,
                                               const std::string& labelSelector,
                                               const std::string& fieldSelector) override {
    kube::ListOptions lo;
    lo.labelSelector = labelSelector;
    lo.fieldSelector = fieldSelector;
    json::ParseOptions parse;
    parse.setItemsAside = itemsAside_;
    auto r = client(m, ns).listDocument(ctx, lo, parse);
    // Setting items aside is only asked for in the parse options; the document itself tells
    // whether it happened. The List is kept in aside because the builder gets the same document
    // and finds no items in it.
    if (r && !(*r)->itemsAside().empty()) {
      if (kube::isList((*r)->root())) {
        aside = *r;
      } else {
        // Not a List after all: the object is printed whole.
        r = json::parseDocument((*r)->text());
      }
    }
    // Tested again because the second parse above can fail. listVersion is set even when the list
    // names no version, so "" here still means that a list was made.
    if (r) {
      const json::Node* md = (*r)->root().find("metadata");
      const json::Node* rv = md != nullptr ? md->stringAt("resourceVersion") : nullptr;
      listVersion = rv != nullptr ? std::string(rv->str()) : std::string();
    }
    return r;
  }

  kube::ResourceClient client(const kube::RESTMapping& m, const std::string& ns) const {
    // Made anew for each request, so the header affects only this one client. The Accept value
    // also admits plain JSON, so an answer need not be a Table; printTables handles both.
    kube::ResourceClient rc = d_.resource(m, ns);
    if (table_) rc.extraHeaders().set("Accept", std::string(kTableAccept));
    return rc;
  }

  // Where a watch continues from: the list's version when a list was made,
  // else the oldest version among the fetched objects (so no change of any
  // of them is missed).
  std::string watchFrom() const {
    if (listVersion) return *listVersion;
    std::optional<unsigned long long> oldest;
    for (const auto& v : objectVersions) {
      unsigned long long n = 0;
      // Versions are compared as numbers: of "905" and "1210" the oldest is 905, while text order
      // would pick "1210".
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole text must be a number. For "", "12a" or an overflowing value no numeric order
      // exists, and the version of the first fetched object is used unchanged.
      if (ec != std::errc() || p != v.data() + v.size()) return objectVersions.empty() ? "" : objectVersions.front();
      if (!oldest || n < *oldest) oldest = n;
    }
    return oldest ? std::to_string(*oldest) : "";
  }

  const kube::DynamicClient& dynamic() const { return d_; }

  // Unset until a list succeeds; watchFrom relies on the difference between unset and "".
  std::optional<std::string> listVersion;
  std::vector<std::string> objectVersions;
  // The listing whose items were set aside.
  std::shared_ptr<json::Document> aside;

 private:
  kube::DynamicClient d_;
  bool table_;
  bool itemsAside_;
};

// The label of the signed-in person, "" for a service account.
Result<std::string> signedInLabel(const Context& ctx, getter& g) {
  nlohmann::json who;
  if (auto st = g.rawJSON(ctx, "GET", "/auth/whoami", {}, {}, nullptr, &who); !st) return fail(st.error());
  std::string user;
  if (who.is_object()) {
    if (auto u = who.find("user"); u != who.end() && u->is_string()) user = u->get<std::string>();
  }
  // A missing user is a success with an empty label, so that runGet can give its own message for
  // --mine; a failed request stays an error.
  if (user.empty()) return std::string();
  return userLabel(user);
}

// The object names the resource arguments (or the manifest files) name;
// empty when they name a whole collection.
std::vector<std::string> namedObjects(const std::vector<std::string>& args, const std::vector<kube::Info>& infos,
                                      bool fromFiles) {
  std::vector<std::string> names;
  if (fromFiles) {
    for (const auto& i : infos) names.push_back(i.name);
    return names;
  }
  // "job/a job/b" and "jobs a b" both name a and b, while "jobs" alone names nothing. Once one
  // argument has a slash, arguments without one add no name.
  bool slashed = std::any_of(args.begin(), args.end(), [](const std::string& s) { return s.find('/') != std::string::npos; });
  if (slashed) {
    for (const auto& s : args) {
      if (auto p = s.find('/'); p != std::string::npos) names.push_back(s.substr(p + 1));
    }
  } else if (args.size() >= 2) {
    names.assign(args.begin() + 1, args.end());
  }
  return names;
}

// A Table of a later watch event may leave its column definitions out: the
// previous ones still describe its cells.
void carryColumns(json::Value& obj, json::Value& lastColumns) {
  if (!obj.is_object()) return;
  auto kind = obj.find("kind");
  if (kind == obj.end() || *kind != "Table") return;
  auto cols = obj.find("columnDefinitions");
  // Absent, null and an empty array all count as left out. Without earlier columns the Table stays
  // as it came.
  if (cols == obj.end() || cols->is_null() || (cols->is_array() && cols->empty())) {
    if (!lastColumns.is_null()) obj["columnDefinitions"] = lastColumns;
    return;
  }
  // Remembers the newest definitions, so a change of columns during a watch carries over to the
  // events after it.
  lastColumns = *cols;
}

// Keeps only what belongs to one of names: the object itself, or the rows
// of a Table whose embedded object carries such a name. False when nothing
// is left.
bool keepNamed(json::Value& obj, const std::set<std::string>& names) {
  auto nameIn = [&](const json::Value& o) {
    if (!o.is_object()) return false;
    auto md = o.find("metadata");
    if (md == o.end() || !md->is_object()) return false;
    auto n = md->find("name");
    return n != md->end() && n->is_string() && names.contains(n->get<std::string>());
  };
  if (!obj.is_object()) return false;
  auto kind = obj.find("kind");
  if (kind != obj.end() && *kind == "Table") {
    auto rows = obj.find("rows");
    if (rows == obj.end() || !rows->is_array()) return false;
    json::Value kept = json::Value::array();
    // Rows are moved into a new array and the old one is replaced, which keeps their order. With
    // names a and c, a Table with rows a and b keeps only row a. A row without an embedded object
    // cannot be matched and is dropped.
    for (auto& r : *rows) {
      if (r.is_object() && r.contains("object") && nameIn(r["object"])) kept.push_back(std::move(r));
    }
    *rows = std::move(kept);
    return !rows->empty();
  }
  return nameIn(obj);
}

// Prints each event the way the listing was printed. printer is null in table mode and is
// dereferenced only outside it. The return is a success when the stream simply ends.
Status watchListing(App& a, const Context& ctx, getter& g, const getOptions& o, const kube::BuildResult& built,
                    const std::vector<std::string>& args, listingFetcher& fetcher, printers::ResourcePrinter* printer) {
  bool fromFiles = !o.filenames.empty();
  kube::RESTMapping mapping;
  std::string ns;
  // A mapping from the builder means that kinds were given as arguments. Otherwise the first
  // object read from the files decides which kind and namespace are followed.
  if (!built.mappings.empty()) {
    mapping = built.mappings.front();
    ns = o.allProjects ? "" : g.s.Project;
  } else if (!built.infos.empty()) {
    mapping = built.infos.front().mapping;
    ns = o.allProjects ? "" : built.infos.front().namespace_;
  } else {
    return {};  // the files named nothing to follow
  }

  std::vector<std::string> names = namedObjects(args, built.infos, fromFiles && built.mappings.empty());
  // The set drops duplicates, so "job/a job/a" counts as one name and still takes the narrower
  // watch below.
  std::set<std::string> wanted(names.begin(), names.end());
  kube::ListOptions lo;
  lo.labelSelector = o.selector;
  lo.fieldSelector = o.fieldSelector;
  // A single name can be filtered by the server. Several cannot, because field selector terms must
  // all hold at once; those events are filtered by keepNamed in the loop.
  if (wanted.size() == 1) appendTerm(lo.fieldSelector, "metadata.name=" + *wanted.begin());
  lo.resourceVersion = fetcher.watchFrom();

  auto w = openWatch(ctx, fetcher.dynamic(), mapping, ns, lo, tableMode(o) ? kTableAccept : std::string_view());
  if (!w) return fail(w.error());
  std::shared_ptr<kube::Watch> watch = std::move(*w);
  // The end of the command's context ends the stream, whichever comes first;
  // the watch is stopped on every way out.
  std::weak_ptr<kube::Watch> weak = watch;
  // The destructor first unregisters the context callback and then stops the watch. The callback
  // holds only a weak pointer, so it does not keep the watch alive after this function is done.
  struct stopOnExit {
    std::shared_ptr<kube::Watch> w;
    std::function<bool()> unregister;
    ~stopOnExit() {
      unregister();
      w->stop();
    }
  } guard{watch, ctx.afterFunc([weak] {
            if (auto s = weak.lock()) s->stop();
          })};

  bool table = tableMode(o);
  json::Value lastColumns;
  if (table) {
    // Takes the columns from the tables already printed, so that even a first event without column
    // definitions can be shown.
    for (const auto& i : built.infos) {
      if (!i.object) continue;
      json::Value obj = json::toValue(*i.object);
      carryColumns(obj, lastColumns);
    }
  }
  while (auto ev = watch->next()) {
    if (ev->type == "ERROR") return fail(errorf("watch: {}", jsonpath::goText(*ev->object)));
    // A copy, because keepNamed removes rows and carryColumns may add columns.
    json::Value obj = *ev->object;
    if (wanted.size() > 1 && !keepNamed(obj, wanted)) continue;
    if (table) carryColumns(obj, lastColumns);
    kube::Info info;
    info.mapping = mapping;
    info.object = json::rootOf(json::fromValue(obj));
    if (table) {
      // With headers off, printTables also leaves out the blank line between blocks and the "No
      // resources found." message, so events continue the listing.
      if (auto st = printTables(a, {info}, o, false); !st) return st;
    } else {
      if (auto st = printers::printInfos(*printer, {info}, o.output, a.out()); !st) return st;
    }
  }
  return {};
}

}  // namespace

Result<std::string> offeringFilter::selector(command::Command& cmd, const std::vector<std::string>& args) const {
  std::string sel;
  // Tests whether a flag was given, not its value, so --count 0 and --interruptible=false are
  // filters as well. --gpu H100 --count 8 gives "spec.accelerator.family=H100,spec.count=8".
  if (cmd.flagChanged("gpu")) appendTerm(sel, "spec.accelerator.family=" + gpu);
  if (cmd.flagChanged("count")) appendTerm(sel, "spec.count=" + std::to_string(count));
  if (cmd.flagChanged("region")) appendTerm(sel, "spec.regionClass=" + region);
  if (cmd.flagChanged("interruptible")) appendTerm(sel, std::string("spec.interruptible=") + (interruptible ? "true" : "false"));
  if (sel.empty()) return sel;
  if (args.size() != 1) return fail(usageErrorOf(std::string(kOfferingsUsage)));
  std::string_view word = args.front();
  // Cuts a name off "gpus/NAME" so that only the kind is compared; without a slash find gives npos
  // and the whole word stays.
  word = word.substr(0, word.find('/'));
  if (!isOfferingAlias(asciiLower(word))) return fail(usageErrorOf(std::string(kOfferingsUsage)));
  return sel;
}

std::unique_ptr<command::Command> newGetCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("get KIND[/NAME]... [flags]", "List or show resources");
  cmd->example =
      "  kelvo get jobs\n"
      "  kelvo get job/finetune -o yaml\n"
      "  kelvo get jobs -l team=nlp -w\n"
      "  kelvo get gpus --gpu H100 --count 8 --region us";
  cmd->args = command::arbitraryArgs();
  // The flags write into this object through references, and the run closure shares its ownership.
  // The App is captured by reference and must outlive the command.
  auto o = std::make_shared<getOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->output, "output", "o", "",
               "Output format: wide, json, yaml, name, jsonpath=..., go-template=..., custom-columns=HEADER:.path,...");
  fs.stringVar(o->selector, "selector", "l", "", "Label selector");
  fs.stringVar(o->fieldSelector, "field-selector", "", "", "Field selector");
  fs.boolVar(o->allProjects, "all-projects", "A", false, "List across every project");
  fs.boolVar(o->watch, "watch", "w", false, "Watch for changes after listing");
  fs.boolVar(o->noHeaders, "no-headers", "", false, "Omit table headers");
  fs.boolVar(o->showLabels, "show-labels", "", false, "Show labels as the last column");
  fs.boolVar(o->mine, "mine", "", false, "Only resources I created");
  fs.stringSliceVar(o->filenames, "filename", "f", {}, "Files naming the resources to get");
  fs.stringVar(o->offering.gpu, "gpu", "", "", "get gpus: accelerator family, such as H100");
  fs.intVar(o->offering.count, "count", "", 0, "get gpus: accelerators per offering");
  fs.stringVar(o->offering.region, "region", "", "", "get gpus: region class, such as us or eu");
  fs.boolVar(o->offering.interruptible, "interruptible", "", false, "get gpus: interruptible capacity only");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    // Works on a copy, so the offering terms are not appended to the options the flags are bound
    // to.
    getOptions opts = *o;
    auto offerings = opts.offering.selector(c, args);
    if (!offerings) return fail(offerings.error());
    if (!offerings->empty()) appendTerm(opts.fieldSelector, *offerings);
    return runGet(a, c.context(), std::move(opts), args);
  };
  return cmd;
}

Status runGet(App& a, const Context& ctx, getOptions o, const std::vector<std::string>& args) {
  if (args.empty() && o.filenames.empty()) {
    return fail(usageErrorOf("specify a KIND to get, for example `kelvo get jobs`; `kelvo api-resources` lists them"));
  }
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;

  if (o.mine) {
    auto label = signedInLabel(ctx, g);
    if (!label) return fail(label.error());
    if (label->empty()) {
      return fail(usageErrorOf("--mine selects what a person created; this credential belongs to a ServiceAccount"));
    }
    // Appended to any -l selector, so --mine narrows it and does not replace it.
    appendTerm(o.selector, "kelvo.dev/created-by=" + *label);
  }

  bool table = tableMode(o);
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  // One listing of one kind, printed and done, is printed as it is parsed
  // when the format allows: its items need not be held all at once.
  bool oneListing = args.size() == 1 && args.front().find_first_of("/,") == std::string::npos && o.filenames.empty();
  bool itemsAside = !table && !o.watch && oneListing && printers::printsItemByItem(o.output);
  // Shared with the builder because this function still needs the fetcher after the run, for the
  // listing set aside and for the watch. It takes over the client in dyn.
  auto fetcher = std::make_shared<listingFetcher>(std::move(*dyn), table, itemsAside);
  kube::Builder b = g.builder();
  b.fetcher(fetcher);
  b.labelSelector(o.selector);
  b.fieldSelector(o.fieldSelector);
  if (o.allProjects) {
    b.defaultNamespace("");
    b.allNamespaces(true);
  }
  if (!o.filenames.empty()) {
    b.filenames(o.filenames, false);
    b.stdinReader(a.Streams.In);
  }
  b.resourceArgs(args, true);
  b.latest(true);
  // watchListing follows a single mapping, so a request for several kinds has to be refused before
  // anything is listed.
  if (o.watch) b.singleResourceType(true);

  auto built = b.run(ctx);
  if (!built) return fail(built.error());
  // A single error among the collected ones stops the command before printing, even if other
  // objects were found.
  if (!built->errors.empty()) return fail(kube::aggregateErrors(built->errors));

  // Stays null in table mode.
  std::unique_ptr<printers::ResourcePrinter> printer;
  if (table) {
    if (auto st = printTables(a, built->infos, o, !o.noHeaders); !st) return st;
  } else {
    auto p = objectPrinter(a, o.output);
    if (!p) return fail(p.error());
    printer = std::move(*p);
    if (auto* cols = dynamic_cast<printers::ColumnsPrinter*>(printer.get())) cols->headed = o.noHeaders;
    // A listing set aside is the only source of objects: the builder made
    // one listing, whose List it saw empty.
    if (fetcher->aside) {
      if (auto st = printers::printListing(*printer, *fetcher->aside, o.output, a.out()); !st) return st;
    } else if (auto st = printers::printInfos(*printer, built->infos, o.output, a.out()); !st) {
      return st;
    }
  }

  if (!o.watch) return {};
  return watchListing(a, ctx, g, o, *built, args, *fetcher, printer.get());
}

Status printTables(App& a, const std::vector<kube::Info>& infos, const getOptions& o, bool headers) {
  printers::TablePrintOptions po;
  po.noHeaders = !headers;
  po.withNamespace = o.allProjects;
  po.wide = o.output == "wide";
  po.showLabels = o.showLabels;
  po.to = a.outSink();
  // A fresh printer for each block, so its first table has its header.
  std::optional<printers::TablePrinter> tp(std::in_place, a.out(), po);
  // Counts table rows and lone objects, not infos, so a listing whose tables have no rows still
  // counts as nothing found.
  std::size_t count = 0;
  bool printedAny = false;
  // The columns of the table printed last, while nothing else came after
  // it: a table with the same columns (named objects of one kind, or kinds
  // that the server describes alike) continues it as one aligned block.
  std::optional<std::vector<printers::TableColumn>> lastColumns;
  for (const kube::Info& info : infos) {
    if (!info.object) continue;
    const json::Node& obj = *info.object;
    if (auto t = printers::asTable(obj)) {
      count += t->rows.size();
      // An empty table prints no header and leaves lastColumns alone, so equal tables on either
      // side of it still join.
      if (t->rows.empty()) continue;
      // An unset lastColumns is unequal to any columns, so the first table and one that follows a
      // lone object also start a new block. Two tables with columns NAME and AGE in a row share
      // one header; a third with other columns gets its own.
      if (lastColumns != t->columns) {
        if (auto st = tp->flush(); !st) return st;
        tp.emplace(a.out(), po);
        if (headers && printedAny) {
          if (auto st = a.out().write("\n"); !st) return st;
        }
      }
      if (auto st = tp->printTable(*t); !st) return st;
      lastColumns = t->columns;
      printedAny = true;
      continue;
    }
    // An object that is not a Table is printed as its name. The reset makes the next table start a
    // new block.
    lastColumns.reset();
    ++count;
    printedAny = true;
    // Rows held back for alignment must go out first, or the name written directly to the output
    // would overtake them.
    if (auto st = tp->flush(); !st) return st;
    if (auto st = a.out().write(printers::shownCell(nameOf(json::toValue(obj)), po.to) + "\n"); !st) return st;
  }
  if (auto st = tp->flush(); !st) return st;
  if (count == 0 && headers) return a.errOut().write("No resources found.\n");
  return {};
}

std::string nameOf(const nlohmann::json& obj) {
  if (!obj.is_object()) return "";
  return refOf(obj);
}

Result<std::unique_ptr<printers::ResourcePrinter>> objectPrinter(App& a, std::string_view format) {
  auto p = printers::objectPrinter(format, a.outSink());
  if (!p) {
    // Only this error type means that the format text given by the user is at fault; other errors
    // pass through unchanged.
    if (p.error().as<printers::PrinterUsageError>() != nullptr) return fail(usageErrorOf(p.error().what()));
    return fail(p.error());
  }
  return p;
}

Status printObjects(App& a, const std::vector<kube::Info>& infos, std::string_view format) {
  auto p = objectPrinter(a, format);
  if (!p) return fail(p.error());
  return printers::printInfos(**p, infos, format, a.out());
}

}  // namespace kelvo::cli
