/*
 * Writes Kubernetes objects in the formats of kubectl's output option, and server-side tables as
 * aligned columns. objectPrinter turns the format text into a printer; printObjects, printInfos
 * and printListing then decide whether that printer gets the objects one at a time or as one List.
 * Large listings can stay as unparsed item texts, which the JSON and YAML printers parse and write
 * one by one inside a List frame cut beforehand. Nodes and tables refer into the documents they
 * were read from, so those must live until printing is done. Some printers remember earlier calls,
 * for YAML separators and headers, so one printer belongs to one output.
 */
#include "internal/printers/printers.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/text/gotemplate/gotemplate.h"
#include "internal/yaml/yaml.h"

namespace kelvo::printers {

using gotemplate::GoTemplate;
using jsonpath::goSyntax;
using jsonpath::goText;
using jsonpath::JSONPath;
using kube::completeItem;
using kube::Info;
using kube::ListNames;

namespace {

// Gives a bad format, template or template file the type PrinterUsageError, which sets it apart
// from failures while printing.
tl::unexpected<Error> usage(std::string msg) {
  return fail(Error(std::make_shared<PrinterUsageError>(std::move(msg))));
}

// One object alone per call, or all of them in one List.
bool printsAlone(std::size_t count, std::string_view format) {
  // The length test keeps out a bare "jsonpath", which is exactly eight characters, while
  // "jsonpath=..." and "go-template=..." pass. With zero objects, json or yaml is not printed
  // alone and gives an empty List, whereas "name" prints nothing. Several objects under
  // custom-columns go out as one List, so that they share one aligned table.
  return count == 1 || format == "name" ||
         (format.size() > 8 && (format.starts_with("jsonpath") || format.starts_with("go-templ")));
}

// The result points into obj and lasts as long as that string is left in place.
const std::string* stringAt(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const json::Value* metadataOf(const json::Value* obj) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find("metadata");
  if (it == obj->end() || !it->is_object()) return nullptr;
  return &*it;
}

// Reads a template file the way kubectl reports a failure to.
Result<std::string> readTemplateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return usage(fmt::format("error reading --template {}, open {}: no such file or directory", path, path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The List printInfos prints of these items, made in doc.
json::Node listOf(json::Document& doc, json::Node items) {
  const json::Member members[] = {
      {json::Node::string("apiVersion"), json::Node::string("v1")},
      {json::Node::string("items"), items},
      {json::Node::string("kind"), json::Node::string("List")},
  };
  return doc.object(members);
}

// The List of no items, in a document of its own.
const json::Node& emptyList() {
  // doc stands before list because the List is built in it and refers to what it holds.
  static json::Document doc;
  static const json::Node list = listOf(doc, json::Node::array({}));
  return list;
}

// The items a listing set aside, each parsed when asked for into one
// scratch document and completed; a node is valid until the next one.
class AsideItems {
 public:
  // The names needed to complete an item are taken from the list once, not again for each item.
  explicit AsideItems(const json::Document& list) : list_(list), names_(ListNames::of(list.root())) {}
  std::size_t size() const { return list_.itemsAside().size(); }
  // Each text is one valid value, with no blank before it.
  bool isObject(std::size_t i) const { return list_.itemsAside()[i].front() == '{'; }
  bool anyObject() const {
    for (std::size_t i = 0; i < size(); ++i) {
      if (isObject(i)) return true;
    }
    return false;
  }
  Result<json::Node> at(std::size_t i) {
    // Clearing here keeps one parsed item in memory at a time, and it also ends the life of the
    // node returned by the previous call.
    scratch_.clear();
    auto n = json::parseInto(scratch_, list_.itemsAside()[i]);
    if (!n) return fail(n.error());
    return completeItem(scratch_, names_, *n);
  }

 private:
  const json::Document& list_;
  ListNames names_;
  json::Document scratch_;
};

// The text of a List around its items, cut from the List written with
// placeholders as items: what comes before the first item, between two,
// and after the last.
struct ListFrame {
  std::string head, between, tail;
};

// Text gathered for a writer and handed over in pieces of about 64 KiB.
class Pieces {
 public:
  explicit Pieces(Writer& w) : w_(w), text_(kPiece + 8192) {}
  json::TextBuffer& text() { return text_; }
  // Called after an item has been added, so an item is not split and a piece can be larger than 64
  // KiB. A final flush is needed for the rest. flush empties the buffer even when the write
  // failed.
  Status maybeFlush() { return text_.size() >= kPiece ? flush() : Status{}; }
  Status flush() {
    auto st = w_.write(text_.view());
    text_.clear();
    return st;
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  Writer& w_;
  json::TextBuffer text_;
};

// kubectl's -o json: MarshalIndent with four blanks and a newline.
const json::WriteOptions kJSONOutput{"    ", "", true};

// printItemsAside gives the text that printing the whole List would give, but without building a
// tree of all items.
class JSONPrinter final : public ResourcePrinter {
 public:
  Status printObj(const json::Value& obj, Writer& w) override {
    std::string s = json::write(obj, kJSONOutput);
    s += '\n';
    return w.write(s);
  }
  Status printNode(const json::Node& obj, Writer& w) override { return json::write(w, obj, kJSONOutput, "\n"); }

  Status printItemsAside(const json::Document& list, Writer& w) override {
    static const ListFrame frame = [] {
      json::Document d;
      const json::Node two[] = {json::Node::null(), json::Node::null()};
      // "null" appears in this text just where the two items stand, so the positions of both mark
      // the cuts. The part between them is a comma, a line break and eight blanks, and the head
      // ends with the first item's indentation.
      std::string s = json::write(listOf(d, d.array(two)), kJSONOutput) + "\n";
      std::size_t first = s.find("null"), second = s.find("null", first + 4);
      return ListFrame{s.substr(0, first), s.substr(first + 4, second - first - 4), s.substr(second + 4)};
    }();
    // An item is written as the List writes it, two levels in.
    json::WriteOptions inList = kJSONOutput;
    // The prefix starts the item's second and later lines; its first line is already indented by
    // the frame.
    inList.prefix += kJSONOutput.indent + kJSONOutput.indent;
    AsideItems items(list);
    // The frame was cut around items and cannot show an empty array, so a listing without objects
    // is printed from emptyList.
    if (!items.anyObject()) return printNode(emptyList(), w);
    Pieces out(w);
    out.text().append(frame.head);
    bool first = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items.isObject(i)) continue;
      auto item = items.at(i);
      // Pieces handed over before this point stay written when a later item fails to parse.
      if (!item) return fail(item.error());
      if (!first) out.text().append(frame.between);
      first = false;
      json::write(out.text(), *item, inList);
      if (auto st = out.maybeFlush(); !st) return st;
    }
    out.text().append(frame.tail);
    return out.flush();
  }
};

class YAMLPrinter final : public ResourcePrinter {
 public:
  Status printObj(const json::Value& obj, Writer& w) override {
    if (auto st = separate(w); !st) return st;
    return yaml::write(w, obj);
  }
  Status printNode(const json::Node& obj, Writer& w) override {
    if (auto st = separate(w); !st) return st;
    return yaml::write(w, obj);
  }

  Status printItemsAside(const json::Document& list, Writer& w) override {
    // A List the writer refuses is refused whole, before anything is
    // written; the text's depth bounds the List's.
    if (list.depth() > yaml::kMaxDepth) return ResourcePrinter::printItemsAside(list, w);
    // The items of a List are written as a sequence at the left margin,
    // each as a sequence of one at the top of a document is.
    static const ListFrame frame = [] {
      json::Document d;
      const json::Node one[] = {json::Node::null()};
      std::string s = yaml::writeNode(listOf(d, d.array(one)));
      // Finding the one-item sequence inside the List shows where head and tail meet it. The text
      // between items is empty because an item written as a sequence brings its own dash and line
      // end.
      std::string item = yaml::writeNode(d.array(one));
      std::size_t at = s.find(item);
      return ListFrame{s.substr(0, at), "", s.substr(at + item.size())};
    }();
    AsideItems items(list);
    if (!items.anyObject()) return printNode(emptyList(), w);
    // This comes after the empty case because printNode calls separate itself; counting the
    // document earlier would put a stray "---" before an empty List.
    if (auto st = separate(w); !st) return st;
    Pieces out(w);
    out.text().append(frame.head);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items.isObject(i)) continue;
      auto item = items.at(i);
      if (!item) return fail(item.error());
      // The span views the one item as an array of length one, so nothing is copied into a
      // document.
      yaml::writeNode(out.text(), json::Node::array(std::span<const json::Node>(&*item, 1)));
      if (auto st = out.maybeFlush(); !st) return st;
    }
    out.text().append(frame.tail);
    return out.flush();
  }

 private:
  // Later documents of one printer are separated as a YAML stream.
  Status separate(Writer& w) {
    // The first document gets no separator; the second and later ones start with "---".
    if (++count_ > 1) return w.write("---\n");
    return {};
  }
  int count_ = 0;
};

// No count of documents is needed here, as writeKYAML starts its text with "---" on every call.
// Nodes arrive through the base class, which turns them into a tree first.
class KYAMLPrinter final : public ResourcePrinter {
 public:
  Status printObj(const json::Value& obj, Writer& w) override { return w.write(writeKYAML(obj)); }
};

// "kind.group/name" of a node, as nameOfObject of its tree.
void appendNameOf(std::string& out, const json::Node& obj) {
  std::string_view group, name;
  // With apiVersion "kelvo.dev/v1", kind "Job" and name "a" the text is "job.kelvo.dev/a". An
  // apiVersion without a slash, such as "v1", has no group, so a Pod gives "pod/a".
  if (const json::Node* av = obj.stringAt("apiVersion")) {
    if (auto slash = av->str().find('/'); slash != std::string_view::npos) group = av->str().substr(0, slash);
  }
  if (const json::Node* md = obj.find("metadata"); md != nullptr && md->isObject()) {
    if (const json::Node* n = md->stringAt("name")) name = n->str();
  }
  if (const json::Node* k = obj.stringAt("kind")) out += asciiLower(k->str());
  if (!group.empty()) {
    out += '.';
    out += group;
  }
  out += '/';
  out += name;
}

// Anything with an items array is taken for a list and gives one line per item, so an empty list
// writes no text. The node and tree versions must agree on both the names and this test.
class NamePrinter final : public ResourcePrinter {
 public:
  Status printNode(const json::Node& obj, Writer& w) override {
    std::string s;
    const json::Node* items = obj.find("items");
    if (items != nullptr && items->isArray()) {
      for (const auto& item : items->items()) {
        appendNameOf(s, item);
        s += '\n';
      }
    } else {
      appendNameOf(s, obj);
      s += '\n';
    }
    return w.write(s);
  }
  Status printObj(const json::Value& obj, Writer& w) override {
    // contains is asked first because reading a missing key with [] on a const value is undefined
    // in this JSON library.
    if (obj.is_object() && obj.contains("items") && obj["items"].is_array()) {
      std::string s;
      for (const auto& item : obj["items"]) {
        s += nameOfObject(item);
        s += '\n';
      }
      return w.write(s);
    }
    return w.write(nameOfObject(obj) + "\n");
  }
};

class JSONPathPrinter final : public ResourcePrinter {
 public:
  JSONPathPrinter(JSONPath path, std::string raw) : path_(std::move(path)), raw_(std::move(raw)) {}
  // The document made from obj is a temporary that lives to the end of this full expression, which
  // covers the whole printNode call. Keeping its root in a variable for a later statement would
  // leave it dangling.
  Status printObj(const json::Value& obj, Writer& w) override { return printNode(json::fromValue(obj)->root(), w); }
  Status printNode(const json::Node& obj, Writer& w) override {
    auto s = path_.executeToString(obj);
    if (!s) {
      std::string dbg = fmt::format(
          "Error executing template: {}. Printing more information for debugging the template:\n"
          "\ttemplate was:\n\t\t{}\n\tobject given to jsonpath engine was:\n\t\t{}\n\n",
          s.error().what(), raw_, goSyntax(obj));
      // The report with the template and the object travels inside the error; nothing is written
      // to w in this case.
      return fail(wrapWith(fmt::format("error executing jsonpath {}: {}", gotext::quote(raw_), dbg), s.error()));
    }
    return w.write(*s);
  }

 private:
  JSONPath path_;
  std::string raw_;
};

class GoTemplatePrinter final : public ResourcePrinter {
 public:
  GoTemplatePrinter(GoTemplate t, std::string raw, Sink to) : t_(std::move(t)), raw_(std::move(raw)), to_(to) {}
  Status printObj(const json::Value& obj, Writer& w) override {
    std::string out;
    auto st = t_.execute(out, obj);
    if (!st) {
      // The output so far stays as written; the report after it quotes the
      // object, so it is shown as server text is.
      appendShown(out,
                  fmt::format("Error executing template: {}. Printing more information for debugging the template:\n"
                              "\ttemplate was:\n\t\t{}\n\traw data was:\n\t\t{}\n\tobject given to template "
                              "engine was:\n\t\t{}\n\n",
                              st.error().what(), raw_, json::write(obj), goText(obj)),
                  to_);
      // Unlike the jsonpath printer, this one writes the report to w and returns a shorter error.
      // A failed write takes the place of the template's error.
      if (auto ws = w.write(out); !ws) return ws;
      return fail(wrapWith(fmt::format("error executing template {}: {}", gotext::quote(raw_), st.error().what()),
                           st.error()));
    }
    return w.write(out);
  }

 private:
  GoTemplate t_;
  std::string raw_;
  Sink to_;
};

}  // namespace

// ---------------------------------------------------------------------------

Result<std::unique_ptr<ColumnsPrinter>> newColumnsPrinter(std::string_view spec) {
  // For "NAME:.metadata.name,NS:.metadata.namespace" the loop cuts at commas first and then at the
  // first colon of the piece. Later colons, as in a slice, stay in the path, but a comma inside a
  // path would end the piece.
  auto p = std::make_unique<ColumnsPrinter>();
  std::size_t from = 0;
  for (;;) {
    std::size_t comma = spec.find(',', from);
    std::string_view piece = spec.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    std::size_t colon = piece.find(':');
    // Refuses a missing colon, an empty header and an empty path, so path.front() below has a
    // character to read. A comma at the end of spec leaves an empty last piece, which fails here
    // too.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == piece.size()) {
      return usage(fmt::format("custom-columns: {} is not HEADER:.json.path", gotext::quote(piece)));
    }
    std::string header(piece.substr(0, colon));
    std::string path(piece.substr(colon + 1));
    // ".metadata.name" becomes "{.metadata.name}", and "$.metadata.name" becomes the same once the
    // dollar is gone. A path already in braces is used as given.
    if (path.front() != '{') {
      if (path.front() == '$') path.erase(0, 1);
      path = "{" + path + "}";
    }
    auto jp = JSONPath::parse(header, path);
    if (!jp) return usage(fmt::format("custom-columns {}: {}", header, jp.error().what()));
    jp->allowMissingKeys(true);
    p->headers.push_back(std::move(header));
    p->paths.push_back(std::move(*jp));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return p;
}

Status ColumnsPrinter::printObj(const json::Value& obj, Writer& w) { return printNode(json::fromValue(obj)->root(), w); }

Status ColumnsPrinter::printNode(const json::Node& obj, Writer& w) {
  // The writer lives for this one call, so columns line up among the rows of one call but not
  // across calls. headed outlasts the call and keeps the header line from being repeated.
  tabwriter::TabWriter tw(w, 6, 4, 3, ' ', 0);
  std::string buf;
  if (!headed) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (i) buf += '\t';
      appendShownCell(buf, headers[i], to);
    }
    buf += '\n';
    headed = true;
  }
  auto row = [&](const json::Node& o) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i) buf += '\t';
      auto cell = paths[i].executeToString(o);
      // A path that fails and one that finds nothing look the same in the table, so one odd object
      // does not stop the others.
      if (!cell || cell->empty()) {
        buf += "<none>";
      } else {
        appendShownCell(buf, *cell, to);
      }
    }
    buf += '\n';
  };
  if (obj.isObject()) {
    const json::Node* items = obj.find("items");
    if (items != nullptr && items->isArray()) {
      for (const auto& item : items->items()) row(item);
    } else {
      row(obj);
    }
  }
  if (auto st = tw.write(buf); !st) return st;
  return tw.flush();
}

Result<std::unique_ptr<ResourcePrinter>> objectPrinter(std::string_view format, Sink to) {
  // This case is tested on the text as given, since headers and paths depend on case. Below, json,
  // yaml and kyaml are accepted in any case, while name and the template formats must be in lower
  // case.
  if (format.starts_with("custom-columns=")) {
    auto p = newColumnsPrinter(format.substr(15));
    if (!p) return fail(p.error());
    (*p)->to = to;
    return std::unique_ptr<ResourcePrinter>(std::move(*p));
  }
  std::string lf = asciiLower(format);
  if (lf == "json") return std::unique_ptr<ResourcePrinter>(std::make_unique<JSONPrinter>());
  if (lf == "yaml") return std::unique_ptr<ResourcePrinter>(std::make_unique<YAMLPrinter>());
  if (lf == "kyaml") return std::unique_ptr<ResourcePrinter>(std::make_unique<KYAMLPrinter>());
  if (format == "name") return std::unique_ptr<ResourcePrinter>(std::make_unique<NamePrinter>());

  std::string kind(format);
  std::string value;
  bool hasValue = false;
  // Cutting at the first '=' leaves later ones to the template, so a filter with "==" in a
  // jsonpath arrives whole.
  if (auto eq = format.find('='); eq != std::string_view::npos) {
    kind = std::string(format.substr(0, eq));
    value = std::string(format.substr(eq + 1));
    hasValue = true;
  }
  bool isJSONPath = kind == "jsonpath" || kind == "jsonpath-file" || kind == "jsonpath-as-json";
  bool isTemplate = kind == "go-template" || kind == "go-template-file" || kind == "template" || kind == "templatefile";
  if (isJSONPath || isTemplate) {
    // "jsonpath" and "jsonpath=" end in the same error, and a file format is refused here before
    // an empty path is opened.
    if (!hasValue || value.empty()) return usage("template format specified but no template given");
    std::string text = value;
    if (kind == "jsonpath-file" || kind == "go-template-file" || kind == "templatefile") {
      auto t = readTemplateFile(value);
      if (!t) return fail(t.error());
      // From here on text is the file's content, so errors quote the template itself rather than
      // its path.
      text = std::move(*t);
    }
    if (isJSONPath) {
      auto jp = JSONPath::parse("out", text);
      if (!jp) return usage(fmt::format("error parsing jsonpath {}, {}", text, jp.error().what()));
      // A key that an object lacks is allowed to be missing, as objects of one kind often differ
      // in their optional fields.
      jp->allowMissingKeys(true);
      jp->outputJSON(kind == "jsonpath-as-json");
      return std::unique_ptr<ResourcePrinter>(std::make_unique<JSONPathPrinter>(std::move(*jp), text));
    }
    auto gt = GoTemplate::parse("output", text);
    if (!gt) return usage(fmt::format("error parsing template {}, {}", text, gt.error().what()));
    gt->allowMissingKeys(true);
    return std::unique_ptr<ResourcePrinter>(std::make_unique<GoTemplatePrinter>(std::move(*gt), text, to));
  }
  return usage(fmt::format(
      "unsupported output {}: use wide, json, yaml, name, jsonpath=..., go-template=... or custom-columns=...",
      gotext::quote(format)));
}

json::Value listOf(std::vector<json::Value> items) {
  json::Value list = json::Value::object();
  list["apiVersion"] = "v1";
  list["kind"] = "List";
  json::Value arr = json::Value::array();
  for (auto& i : items) arr.push_back(std::move(i));
  list["items"] = std::move(arr);
  return list;
}

Status printObjects(ResourcePrinter& p, const std::vector<const json::Value*>& objects, std::string_view format,
                    Writer& w) {
  // The count covers entries of every type, but the List below takes in objects alone. Two entries
  // of which one is no object therefore give a List with one item.
  if (printsAlone(objects.size(), format)) {
    for (const json::Value* o : objects) {
      if (auto st = p.printObj(*o, w); !st) return st;
    }
    return {};
  }
  json::Value list = json::Value::object();
  list["apiVersion"] = "v1";
  list["kind"] = "List";
  json::Value& arr = list["items"] = json::Value::array();
  arr.get_ref<json::Value::array_t&>().reserve(objects.size());
  for (const json::Value* o : objects) {
    if (o->is_object()) arr.push_back(*o);
  }
  return p.printObj(list, w);
}

// The default for printers that work on trees. A printer whose printObj passes the work to
// printNode has to override printNode, or the two would call each other without end.
Status ResourcePrinter::printNode(const json::Node& obj, Writer& w) { return printObj(json::toValue(obj), w); }

// The default for printers that need the whole List at once: the items are parsed into one
// document that lives until printNode returns, so memory grows with the listing.
Status ResourcePrinter::printItemsAside(const json::Document& list, Writer& w) {
  json::Document all;
  std::vector<json::Node> objects;
  objects.reserve(list.itemsAside().size());
  for (std::string_view text : list.itemsAside()) {
    auto item = json::parseInto(all, text);
    if (!item) return fail(item.error());
    if (item->isObject()) objects.push_back(completeItem(all, list.root(), *item));
  }
  return printNode(listOf(all, all.array(objects)), w);
}

// These are the two formats whose printers override printItemsAside to handle one item at a time.
bool printsItemByItem(std::string_view format) {
  std::string lf = asciiLower(format);
  return lf == "json" || lf == "yaml";
}

Status printListing(ResourcePrinter& p, const json::Document& list, std::string_view format, Writer& w) {
  AsideItems items(list);
  if (printsAlone(items.size(), format)) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto item = items.at(i);
      if (!item) return fail(item.error());
      // The item must be printed before the next call of at, which clears the document it lives
      // in.
      if (auto st = p.printNode(*item, w); !st) return st;
    }
    return {};
  }
  return p.printItemsAside(list, w);
}

Status printInfos(ResourcePrinter& p, const std::vector<Info>& infos, std::string_view format, Writer& w) {
  // The objects of a flattened listing are its items array, in order: the
  // List then is that array itself, and nothing is copied.
  std::size_t count = 0;
  const json::Node* first = nullptr;
  bool oneArray = true;
  for (const auto& i : infos) {
    if (!i.object) continue;
    if (first == nullptr) first = i.object.get();
    // Tests that this object lies directly behind the ones before it. With three neighbours the
    // addresses are first, first + 1 and first + 2 while count runs 0, 1, 2; if the middle one was
    // filtered out, the third is compared with first + 1 and the test fails. One entry that is no
    // object fails it as well, so the copying branch can leave it out.
    oneArray = oneArray && i.object.get() == first + count && i.object->isObject();
    ++count;
  }
  if (printsAlone(count, format)) {
    for (const auto& i : infos) {
      if (!i.object) continue;
      if (auto st = p.printNode(*i.object, w); !st) return st;
    }
    return {};
  }
  json::Document list;
  json::Node items;
  if (oneArray) {
    // Without any object first is null and count is zero, which is a valid empty span and gives an
    // empty items array.
    items = json::Node::array(std::span<const json::Node>(first, count));
  } else {
    // The List refers to the infos' nodes, which their documents keep.
    std::vector<json::Node> objects;
    objects.reserve(count);
    for (const auto& i : infos) {
      if (i.object && i.object->isObject()) objects.push_back(*i.object);
    }
    items = list.array(objects);
  }
  const json::Member members[] = {
      {json::Node::string("apiVersion"), json::Node::string("v1")},
      {json::Node::string("items"), items},
      {json::Node::string("kind"), json::Node::string("List")},
  };
  list.setRoot(list.object(members));
  return p.printNode(list.root(), w);
}

// Builds the name from a tree and must give the same text as appendNameOf does from a node.
std::string nameOfObject(const json::Value& obj) {
  std::string kind, group, name;
  if (const auto* k = stringAt(obj, "kind")) kind = asciiLower(*k);
  if (const auto* av = stringAt(obj, "apiVersion")) {
    if (auto slash = av->find('/'); slash != std::string::npos) group = av->substr(0, slash);
  }
  if (const json::Value* md = metadataOf(&obj)) {
    if (const auto* n = stringAt(*md, "name")) name = *n;
  }
  if (group.empty()) return kind + "/" + name;
  return kind + "." + group + "/" + name;
}

// ---------------------------------------------------------------------------
// Server-side tables.

// The Table is read from the answer's own document: a listing of many rows
// is never copied into another tree.
std::optional<Table> asTable(const json::Node& obj) {
  // An empty result stands for an object that is no Table as well as for a Table with a member of
  // the wrong type. Null counts as absent, as in Go's JSON decoding, so a Table without columns or
  // rows is accepted.
  const json::Node* kind = obj.stringAt("kind");
  if (kind == nullptr || kind->str() != "Table") return std::nullopt;
  Table t;
  const json::Node* cols = obj.find("columnDefinitions");
  if (cols != nullptr && !cols->isNull()) {
    if (!cols->isArray()) return std::nullopt;
    t.columns.reserve(cols->items().size());
    for (const auto& c : cols->items()) {
      if (!c.isObject()) return std::nullopt;
      TableColumn tc;
      for (auto [field, into] : {std::pair{"name", &tc.name}, {"type", &tc.type}, {"format", &tc.format}}) {
        const json::Node* f = c.find(field);
        if (f == nullptr || f->isNull()) continue;
        if (!f->isString()) return std::nullopt;
        *into = std::string(f->str());
      }
      if (const json::Node* p = c.find("priority"); p != nullptr && !p->isNull()) {
        // A priority written as anything but an integer refuses the whole Table.
        if (p->kind() != json::Node::Kind::Int) return std::nullopt;
        tc.priority = p->intValue();
      }
      t.columns.push_back(std::move(tc));
    }
  }
  const json::Node* rows = obj.find("rows");
  if (rows != nullptr && !rows->isNull()) {
    if (!rows->isArray()) return std::nullopt;
    t.rows.reserve(rows->items().size());
    for (const auto& r : rows->items()) {
      if (!r.isObject()) return std::nullopt;
      TableRow tr;
      if (const json::Node* cells = r.find("cells"); cells != nullptr && !cells->isNull()) {
        if (!cells->isArray()) return std::nullopt;
        // The row keeps a pointer, not a copy, so the Table is valid while the document behind obj
        // is.
        tr.cells = cells;
      }
      // An object of another type is passed over here instead of refusing the Table; the row then
      // has no namespace or labels to show.
      if (const json::Node* o = r.find("object"); o != nullptr && o->isObject()) tr.object = o;
      t.rows.push_back(tr);
    }
  }
  return t;
}

namespace {

// Accepts null because a row may have come without its object.
const json::Node* metadataOf(const json::Node* obj) {
  if (obj == nullptr) return nullptr;
  const json::Node* md = obj->find("metadata");
  return md != nullptr && md->isObject() ? md : nullptr;
}

std::string formatLabels(const json::Node* obj) {
  const json::Node* md = metadataOf(obj);
  if (md == nullptr) return "<none>";
  const json::Node* labels = md->find("labels");
  if (labels == nullptr || !labels->isObject() || labels->members().empty()) return "<none>";
  std::string s;
  // Labels are joined in key order, whatever order the server sent: b=2 and a=1 print as
  // "a=1,b=2". A value that is no string leaves "b=". Testing s for emptiness is enough to place
  // the commas, as every label adds at least its '='.
  for (const json::Member* l : json::membersByKey(*labels)) {
    if (!s.empty()) s += ',';
    s += l->key.str();
    s += '=';
    if (l->value.isString()) s += l->value.str();
  }
  return s;
}

}  // namespace

struct TablePrinter::Impl {
  Impl(Writer& out, TablePrintOptions o) : tw(out, 6, 4, 3, ' ', 0), opts(o) {}
  tabwriter::TabWriter tw;
  TablePrintOptions opts;
  // Empty until the first table, which a table with no columns could not be told from otherwise.
  std::optional<std::vector<TableColumn>> lastColumns;
  std::string buf;
};

TablePrinter::TablePrinter(Writer& out, TablePrintOptions o) : impl_(std::make_unique<Impl>(out, o)) {}
TablePrinter::~TablePrinter() = default;

// Builds the table's text in a buffer kept between calls and hands it to a tab writer that also
// outlives the call, so the caller has to finish with flush.
Status TablePrinter::printTable(const Table& t) {
  auto& o = impl_->opts;
  std::string& b = impl_->buf;
  b.clear();
  // The header line appears for the first table and again when the columns differ from the last
  // one's, so a stream of equal tables has a single header.
  if (!o.noHeaders && (!impl_->lastColumns || *impl_->lastColumns != t.columns)) {
    bool first = true;
    auto cell = [&](std::string_view name) {
      if (!first) b += '\t';
      first = false;
      std::string upper(name);
      // Just ASCII letters are raised; the bytes of other characters pass unchanged, so UTF-8
      // names stay valid.
      for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      appendShownCell(b, upper, o.to);
    };
    if (o.withNamespace) cell("NAMESPACE");
    for (const auto& c : t.columns) {
      // The rows below apply the same test; if the two differed, cells would stand under the wrong
      // headers.
      if (c.priority != 0 && !o.wide) continue;
      cell(c.name);
    }
    if (o.showLabels) cell("LABELS");
    b += '\n';
  }
  impl_->lastColumns = t.columns;
  for (const auto& row : t.rows) {
    if (o.withNamespace) {
      if (const json::Node* md = metadataOf(row.object)) {
        if (const json::Node* ns = md->stringAt("namespace")) appendShownCell(b, ns->str(), o.to);
      }
      // The tab is written even when the row has no namespace, which keeps its cells in their
      // columns.
      b += '\t';
    }
    bool first = true;
    if (row.cells != nullptr) {
      std::size_t i = 0;
      for (const auto& cell : row.cells->items()) {
        if (i >= t.columns.size()) break;  // more cells than columns: a bad answer, not a crash
        // The index moves on before the priority test, so a hidden column still uses up its cell.
        const TableColumn& col = t.columns[i++];
        if (col.priority != 0 && !o.wide) continue;
        if (!first) b += '\t';
        first = false;
        // The tab is already written at this point, so a null leaves an empty cell instead of
        // shifting the row.
        if (cell.isNull()) continue;
        if (cell.isString()) {
          appendShownCell(b, cell.str(), o.to);
        } else {
          appendShownCell(b, goText(cell), o.to);
        }
      }
    }
    if (o.showLabels) {
      b += '\t';
      appendShownCell(b, formatLabels(row.object), o.to);
    }
    b += '\n';
  }
  return impl_->tw.write(b);
}

Status TablePrinter::flush() { return impl_->tw.flush(); }

// ---------------------------------------------------------------------------

std::string humanDuration(Duration d) {
  using namespace std::chrono;
  // The cast cuts toward zero, so -1.5 seconds counts as -1 and prints "0s", while -2 seconds
  // prints "<invalid>". Units get coarser as the age grows: 119 seconds is "119s", 120 is "2m",
  // 125 is "2m5s".
  auto seconds = duration_cast<std::chrono::seconds>(d).count();
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) return fmt::format("{}s", seconds);
  auto minutes = duration_cast<std::chrono::minutes>(d).count();
  if (minutes < 10) {
    auto s = seconds % 60;
    if (s == 0) return fmt::format("{}m", minutes);
    return fmt::format("{}m{}s", minutes, s);
  }
  // From ten minutes the seconds are dropped, and 179 minutes still print as "179m". Hours start
  // at 180 minutes: 200 minutes is "3h20m".
  if (minutes < 60 * 3) return fmt::format("{}m", minutes);
  auto hours = duration_cast<std::chrono::hours>(d).count();
  if (hours < 8) {
    auto m = minutes % 60;
    if (m == 0) return fmt::format("{}h", hours);
    return fmt::format("{}h{}m", hours, m);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  // From two days up to eight the hours are kept: 50 hours is "2d2h", 48 is "2d" and 192 falls to
  // the next case as "8d".
  if (hours < 24 * 8) {
    auto h = hours % 24;
    if (h == 0) return fmt::format("{}d", hours / 24);
    return fmt::format("{}d{}h", hours / 24, h);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", hours / 24);
  if (hours < 24 * 365 * 8) {
    // A year counts as 365 days with no leap days, so 800 days are "2y70d". From eight such years
    // on the days are dropped.
    auto dy = (hours / 24) % 365;
    if (dy == 0) return fmt::format("{}y", hours / 24 / 365);
    return fmt::format("{}y{}d", hours / 24 / 365, dy);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

// ---------------------------------------------------------------------------
// KYAML

namespace {

// Decides whether a map key may stand without quotes. "app.kubernetes.io/name" passes the
// character test, while a key that starts with a digit, '-' or '.' is quoted, as is one with any
// other character, such as a blank.
bool plainKey(const std::string& k) {
  if (k.empty() || yaml::needsQuotes(k)) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '/';
    if (!ok) return false;
  }
  return !(k[0] >= '0' && k[0] <= '9') && k[0] != '-' && k[0] != '.';
}

// A string as JSON writes it, which YAML reads as a double-quoted scalar,
// except that JSON leaves DEL, the C1 controls (U+0085 among them, a line
// break to YAML), a BOM and U+FFFE/U+FFFF raw, which no YAML reader takes
// raw: those are escaped too.
void kyamlString(std::string& out, std::string_view s) {
  // out may already hold text, so the scan and the repair below touch just what was added from
  // here on.
  std::size_t from = out.size();
  json::appendString(out, s, false);
  std::size_t i = from;
  // Returns 0 past the end, so the tests on the second and third byte need no length check of
  // their own.
  auto at = [&](std::size_t k) { return k < out.size() ? static_cast<unsigned char>(out[k]) : 0; };
  while (i < out.size() && at(i) != 0x7f && at(i) != 0xc2 && at(i) != 0xef) ++i;
  // The characters to escape start with the byte 7f, c2 or ef in UTF-8; a string without these is
  // finished here without a second copy.
  if (i == out.size()) return;
  std::string fixed = out.substr(from, i - from);
  auto escape = [&](unsigned v) { fixed += fmt::format("\\u{:04x}", v); };
  while (i < out.size()) {
    unsigned char c = at(i);
    if (c == 0x7f) {
      escape(c);
      i += 1;
    } else if (c == 0xc2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9f) {
      escape(at(i + 1));
      i += 2;
    } else if (c == 0xef && ((at(i + 1) == 0xbb && at(i + 2) == 0xbf) ||
                             (at(i + 1) == 0xbf && (at(i + 2) == 0xbe || at(i + 2) == 0xbf)))) {
      // Puts the code point together from the three bytes. For the BOM, ef bb bf, this is f000 |
      // ec0 | 3f = feff; ef bf be gives fffe.
      escape(0xf000u | ((at(i + 1) & 0x3fu) << 6) | (at(i + 2) & 0x3fu));
      i += 3;
    } else {
      // Other characters led by c2 or ef are copied byte by byte. Their later bytes lie in 80 to
      // bf and cannot be mistaken for a start.
      fixed += out[i++];
    }
  }
  out.resize(from);
  out += fixed;
}

// Writes v from the current position, without a line break at the end; the caller adds the comma
// or the end of line. Lines inside a value are indented by depth + 1 levels of two blanks and its
// closing bracket by depth levels, so at depth 0 the fields have two blanks and the brace has
// none.
void kyamlValue(std::string& out, const json::Value& v, int depth) {
  std::string ind(static_cast<std::size_t>(depth + 1) * 2, ' ');
  std::string close(static_cast<std::size_t>(depth) * 2, ' ');
  // The fields of a map, one per line at this level's indent.
  auto fields = [&](const json::Value& m) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      out += ind;
      if (plainKey(it.key())) {
        out += it.key();
      } else {
        kyamlString(out, it.key());
      }
      out += ": ";
      kyamlValue(out, it.value(), depth + 1);
      // The last field gets a comma too, which YAML's flow style permits.
      out += ",\n";
    }
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    fields(v);
    out += close;
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    // A list of maps is cuddled: "[{", "}, {" and "}]" around the maps'
    // fields, which sit one level in, as those of a map would.
    bool allMaps = std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_object() && !e.empty(); });
    // One empty map in the list turns this form off, since it has no fields to place between the
    // braces. At depth 0 two maps with a field a give "[{", "  a: 1,", "}, {", "  a: 2,", "}]" on
    // five lines.
    if (allMaps) {
      out += "[{\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) {
          out += close;
          out += "}, {\n";
        }
        first = false;
        fields(e);
      }
      out += close;
      out += "}]";
      return;
    }
    out += "[\n";
    for (const auto& e : v) {
      out += ind;
      kyamlValue(out, e, depth + 1);
      out += ",\n";
    }
    out += close;
    out += ']';
  } else if (v.is_string()) {
    kyamlString(out, v.get_ref<const std::string&>());
  } else {
    // Numbers, booleans and null are left here, and YAML reads their JSON form as the same value.
    out += json::write(v, json::WriteOptions{"", "", false});
  }
}

}  // namespace

// The opening "---" makes the text a document of its own, so several results can follow each other
// in one stream.
std::string writeKYAML(const json::Value& v) {
  std::string out = "---\n";
  kyamlValue(out, v, 0);
  out += '\n';
  return out;
}

}  // namespace kelvo::printers
