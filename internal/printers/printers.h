// Printers of unstructured objects as kubectl prints them: JSON, YAML, KYAML,
// name, JSONPath and Go templates, custom columns, and the server-side
// Table of meta.k8s.io/v1; one object prints as itself, several as one List.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/kube/builder.h"
#include "internal/printers/terminal.h"
#include "internal/text/jsonpath/jsonpath.h"

namespace kelvo::printers {

class ResourcePrinter {
 public:
  virtual ~ResourcePrinter() = default;
  // Prints one object (or one List) to w; fails on a template error or a
  // failed write.
  virtual Status printObj(const json::Value& obj, Writer& w) = 0;
  // The same for a node of a document; printers that need the full tree
  // convert it (the JSON and YAML printers write nodes as they are).
  virtual Status printNode(const json::Node& obj, Writer& w);
  // Prints the List of the objects among the items list set aside
  // (json::Document::itemsAside), each completed as the builder completes a
  // listing's items, as printNode prints that List. This one gathers the
  // items into one tree; the JSON and YAML printers print them one at a
  // time, so only one item's tree is held.
  virtual Status printItemsAside(const json::Document& list, Writer& w);
};

// A printer's own usage fault: an unknown format, a bad template or bad
// columns. The text is the whole message.
class PrinterUsageError final : public ErrorNode {
 public:
  explicit PrinterUsageError(std::string msg) : msg_(std::move(msg)) {}
  std::string text() const override { return msg_; }

 private:
  std::string msg_;
};

// True when format prints a listing one item at a time (json and yaml, in
// any letter case), so the listing may be read with its items set aside.
bool printsItemByItem(std::string_view format);
// Prints a listing whose items were set aside as printInfos prints the
// infos of its items.
Status printListing(ResourcePrinter& p, const json::Document& list, std::string_view format, Writer& w);

// The custom-columns printer: one row per object (or per List item), cells
// from JSONPath templates with missing keys allowed, "<none>" when empty.
class ColumnsPrinter final : public ResourcePrinter {
 public:
  std::vector<std::string> headers;
  std::vector<jsonpath::JSONPath> paths;
  // The header line has been written, or is not wanted.
  bool headed = false;
  // Where the rows go: each cell is shown for it.
  Sink to = Sink::file;

  Status printObj(const json::Value& obj, Writer& w) override;
  Status printNode(const json::Node& obj, Writer& w) override;
};

// Parses the text after "custom-columns=". Fails (PrinterUsageError) with
// "custom-columns: %q is not HEADER:.json.path" or "custom-columns %s: %v".
Result<std::unique_ptr<ColumnsPrinter>> newColumnsPrinter(std::string_view spec);

// A printer for an output format other than table mode, writing to `to`: custom-columns=,
// json, yaml, kyaml (any letter case), name, jsonpath=, jsonpath-file=,
// jsonpath-as-json=, go-template=, go-template-file=, template=,
// templatefile=. Templates allow missing keys. Fails (PrinterUsageError)
// with "unsupported output %q: use wide, json, yaml, name, jsonpath=...,
// go-template=... or custom-columns=...", or the template's parse error
// ("error parsing jsonpath {.x, unclosed action"), or a file read error.
// The custom columns' cells and a template's report of a failure are shown
// for `to`.
Result<std::unique_ptr<ResourcePrinter>> objectPrinter(std::string_view format, Sink to);

// The List wrapper around objects: {"apiVersion":"v1","items":[…],"kind":"List"}.
json::Value listOf(std::vector<json::Value> items);

// One object alone per call when there is exactly one object, the format is
// "name", or the format is longer than 8 characters and begins "jsonpath" or
// "go-templ"; otherwise one List of the objects that are JSON objects.
// Returns the first print failure.
Status printObjects(ResourcePrinter& p, const std::vector<const json::Value*>& objects, std::string_view format,
                    Writer& w);

// printObjects over the objects of resource infos (infos without an object
// are left out); the List is made of the infos' nodes without copies.
Status printInfos(ResourcePrinter& p, const std::vector<kube::Info>& infos, std::string_view format, Writer& w);

// "kind.group/name" in lower-case kind, or "kind/name" for the core group.
std::string nameOfObject(const json::Value& obj);

// A meta.k8s.io/v1 Table decoded from its JSON; pointers refer into it.
struct TableColumn {
  std::string name, type, format;
  std::int64_t priority = 0;
  friend bool operator==(const TableColumn&, const TableColumn&) = default;
};
struct TableRow {
  const json::Node* cells = nullptr;   // an array
  const json::Node* object = nullptr;  // the embedded object, or null
};
struct Table {
  std::vector<TableColumn> columns;
  std::vector<TableRow> rows;
};
// The Table an object carries: kind exactly "Table" and a well-formed body
// (columnDefinitions and rows as lists); nullopt otherwise. The table refers
// into obj, which must outlive it.
std::optional<Table> asTable(const json::Node& obj);

struct TablePrintOptions {
  bool noHeaders = false;
  bool withNamespace = false;  // NAMESPACE first, from each row's object
  bool wide = false;           // columns of priority other than 0 too
  bool showLabels = false;     // LABELS last, "k=v,…" or "<none>"
  Sink to = Sink::file;        // where the table goes: each cell is shown for it
};

// kubectl's human-readable table printer over an elastic tab writer
// (min width 6, tab width 4, padding 3, blanks). A table whose column
// definitions equal those of the previous one gets no header line.
class TablePrinter {
 public:
  TablePrinter(Writer& out, TablePrintOptions o);
  ~TablePrinter();
  // Buffers the table's lines; flush writes them out.
  Status printTable(const Table& t);
  Status flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// duration.HumanDuration: "5s", "3m20s", "95m", "5h30m", "3d4h", "2y30d";
// "0s" just below zero and "<invalid>" from two seconds below.
std::string humanDuration(Duration d);

// KYAML, the flow-style YAML of newer kubectl: "---" then a braced document
// with double-quoted strings, unquoted plain keys and trailing commas.
std::string writeKYAML(const json::Value& v);

}  // namespace kelvo::printers
