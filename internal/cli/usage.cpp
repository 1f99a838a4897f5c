/*
 * Turns command-line options into one query, fetches the matching report and prints it. The flags
 * fill a usageOptions shared with the command's run function; query() checks it and builds the
 * query before a session is opened. runUsage handles grouped sums and passes ungrouped requests to
 * listUsage, while runTransactions does the same work for wallet postings. JSON and YAML leave
 * right after the fetch; for the other formats attr picks texts out of the reply, and printReport
 * writes the rows as a table or CSV. A "-" cell stands for a missing value until printReport
 * blanks it for CSV.
 */
#include "internal/cli/usage.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/get.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::usagef, core::getter, core::sessionGetter, core::usd, core::emitNode, core::memberEmails;

namespace {

using nlohmann::json;
using kelvo::json::Document;
using kelvo::json::Node;

constexpr std::string_view kUsageRecordsPath = "/apis/kelvo.dev/v1/usagerecords";
constexpr std::string_view kTransactionsPath = "/apis/kelvo.dev/v1/transactions";
constexpr std::string_view kNoUsage = "No usage in this range.";
constexpr std::string_view kNoTransactions = "No transactions in this range.";

// --since and --until: a whole number of hours, days or weeks, or a date
// with an optional time that carries its zone. The server reads the value.
const RE2& rangePattern() {
  // Checks the shape only. "30d" and "2026-09-01T08:00:00Z" match; "30m" has an unknown unit and
  // "2026-09-01T08:00:00" lacks its zone, so both are refused. A date such as 2026-13-45 passes
  // here and is left to the server. The expression is compiled once, on first use.
  static const RE2 re(R"(^(\d+[hdw]|\d{4}-\d{2}-\d{2}(T[0-9:.]+(Z|[+-]\d{2}:\d{2}))?)$)");
  return re;
}

bool machineFormat(std::string_view output) { return output == "json" || output == "yaml"; }
// CSV carries the same extra columns as wide. An empty output is neither this nor a machine
// format, which leaves the narrow table.
bool wideOrCSV(std::string_view output) { return output == "wide" || output == "csv"; }

// Terms are joined with commas: "meter=ComputeSeconds" followed by "type=Capture" becomes
// "meter=ComputeSeconds,type=Capture". The first term gets no leading comma.
void appendTerm(std::string& selector, std::string_view term) {
  if (!selector.empty()) selector += ",";
  selector += term;
}

std::string dashIfEmpty(std::string s) { return s.empty() ? "-" : s; }

// A dollar text as the table shows it, or as received in csv.
std::string amountCell(const usageOptions& o, const std::string& amount) {
  return o.output == "csv" ? amount : usd(amount);
}

// The plain text of one JSON value (attr's rules, for any value).
std::string plainText(const Node& v) {
  switch (v.kind()) {
    case Node::Kind::Null: return "";
    case Node::Kind::String:
    case Node::Kind::BigInt: return std::string(v.str());
    case Node::Kind::Bool: return v.boolValue() ? "true" : "false";
    case Node::Kind::Int: return std::to_string(v.intValue());
    case Node::Kind::Float: {
      double f = v.floatValue();
      // A whole number held as a float prints without a decimal point, 3.0 as "3", while 0.5 goes
      // on to formatFloatV. Infinity equals its own trunc, so the isfinite test is what keeps it
      // out of this branch.
      if (std::isfinite(f) && std::trunc(f) == f) return fmt::format("{:.0f}", f);
      return gotext::formatFloatV(f);
    }
    // Whatever has no case above, such as an array or an object, becomes its JSON text.
    default: return kelvo::json::toValue(v).dump();
  }
}

// "label:team" gives "TEAM": the six characters of the prefix are cut and ASCII letters raised.
// Bytes outside a-z stay as they are, so UTF-8 sequences in a label key survive. Other keys take
// their title from groupByTitles, and an unlisted one serves as its own title.
std::string titleOf(std::string_view key) {
  if (key.starts_with("label:")) {
    std::string title(key.substr(6));
    std::transform(title.begin(), title.end(), title.begin(), [](unsigned char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return title;
  }
  for (const auto& g : groupByTitles) {
    if (g.key == key) return std::string(g.title);
  }
  return std::string(key);
}

// Label keys are an open set, so the prefix alone decides and the rest goes to the server as
// typed.
bool knownKey(std::string_view key) {
  if (key.starts_with("label:")) return true;
  return std::any_of(std::begin(groupByTitles), std::end(groupByTitles), [&](const groupKey& g) { return g.key == key; });
}

Status checkGroupKeys(const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (knownKey(k)) continue;
    // Each listed key brings its own ", ", so the message runs on into the label form: "... rank,
    // member, label:<key>".
    std::string accepted;
    for (const auto& g : groupByTitles) accepted += std::string(g.key) + ", ";
    return fail(usagef("--group-by: {} is not one of {}label:<key>", gotext::quote(k), accepted));
  }
  return {};
}

// The reply files its group values under the key that was sent, so whoever reads the rows must
// look them up by this result and not by what the user typed.
std::string serverKey(const std::string& key) { return key == "member" ? std::string(kCreatedByKey) : key; }

// The report of one GET of path with the options' query, decoded so that
// integers beyond 64 bits keep their digits; an empty answer is null.
Result<std::shared_ptr<Document>> fetchReport(const Context& ctx, getter& g, std::string_view path,
                                              const kube::QueryValues& q) {
  std::string text;
  if (auto st = g.rawJSONText(ctx, "GET", std::string(path), q, {}, nullptr, text); !st) return fail(st.error());
  if (text.empty()) return std::make_shared<Document>();
  return kelvo::json::parseDocument(text);
}

// The json and yaml form of a listing: an object holding only its items.
Status emitItems(App& a, const usageOptions& o, Document& reply) {
  // Other fields of the answer are dropped. The new object is built through the reply's Document,
  // which is why that is taken as non-const; an answer without items prints items as null.
  const Node* items = reply.root().find("items");
  kelvo::json::Member only{reply.string("items"), items != nullptr ? *items : Node::null()};
  return emitNode(a, o.output, reply.object({&only, 1}));
}

// The span points into the reply, so its Document has to outlive the loop over it. A reply without
// items gives an empty span, which printReport then handles as a report without rows.
std::span<const Node> itemsOf(const Node& reply) {
  const Node* items = reply.find("items");
  return items != nullptr ? items->items() : std::span<const Node>();
}

// Declared early because the command constructors below call two of these from their run
// functions, and runUsage calls listUsage ahead of its definition.
Status runUsage(App& a, const Context& ctx, const usageOptions& o);
Status listUsage(App& a, const Context& ctx, const usageOptions& o, const kube::QueryValues& q);
Status runTransactions(App& a, const Context& ctx, const usageOptions& o);

// Object names go to get's listing with only the output format and the
// header switch.
Status listNamed(App& a, const Context& ctx, const usageOptions& o, std::string_view resource,
                 const std::vector<std::string>& names) {
  getOptions g;
  g.output = o.output;
  g.noHeaders = o.noHeaders;
  std::vector<std::string> args{std::string(resource)};
  args.insert(args.end(), names.begin(), names.end());
  return runGet(a, ctx, std::move(g), args);
}

}  // namespace

void addBillingGetCmds(App& a, command::Command& root) {
  // The "get" command must already be on root when this runs. Adding to it leaves root's own list
  // unchanged during the loop, and the search ends at the first match.
  for (command::Command* c : root.commandsAsAdded()) {
    if (c->name() != "get") continue;
    c->addCommand(newUsageCmd(a, "usage"));
    c->addCommand(newTransactionsCmd(a));
    return;
  }
}

std::unique_ptr<command::Command> newUsageCmd(App& a, std::string_view name) {
  auto cmd = std::make_unique<command::Command>(
      std::string(name) + " [--group-by KEY,...] [--since 30d] [--until TIME] [-o csv|json|yaml|wide]",
      "Show metered usage, itemized or summed by project, kind, member, label, meter, day, segment, offering or rank");
  cmd->longHelp =
      "usage lists UsageRecords, or with --group-by sums them into a UsageSummary. Group keys are project, kind,\n"
      "meter, day, segment (Boot, Running, Restore, Teardown), offering (the capacity it ran on), rank (a gang member),\n"
      "member (the person who started the work, with any of their keys) and label:<key>. Every billed interval of your\n"
      "allocation is on a line, from its billing start to confirmed deletion.";
  cmd->example =
      "  kelvo get usage --group-by member --since 30d\n"
      "  kelvo get usage --group-by project,label:team --since 30d\n"
      "  kelvo get usage --object job/ddp-2node --group-by rank,segment\n"
      "  kelvo get usage --group-by day,meter --since 7d -o csv > usage.csv";
  cmd->args = command::arbitraryArgs();
  // The flags write into this object when the command line is parsed, and run reads it afterwards.
  // The lambda's copy of the pointer keeps it alive after this function returns; the App is held
  // by reference and must outlive the command.
  auto o = std::make_shared<usageOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringSliceVar(o->groupBy, "group-by", "", {},
                    "Sum by these keys: project, kind, meter, day, segment, offering, rank, member, label:<key>");
  fs.stringVar(o->object, "object", "", "", "Only the usage of one object, as KIND/NAME");
  o->flags(fs);
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    // With names given, query() is not called, so the range, selector and grouping flags are
    // neither checked nor sent.
    if (!args.empty()) return listNamed(a, c.context(), *o, "usagerecords", args);
    return runUsage(a, c.context(), *o);
  };
  return cmd;
}

std::unique_ptr<command::Command> newTransactionsCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "transactions [NAME] [--since 7d] [--type TYPE] [-o csv|json|yaml|wide]",
      "List postings on the org's wallet with the balance after each");
  cmd->example =
      "  kelvo get transactions --since 7d\n"
      "  kelvo get transactions --type Capture -o csv";
  cmd->args = command::arbitraryArgs();
  auto o = std::make_shared<usageOptions>();
  auto type = std::make_shared<std::string>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(*type, "type", "", "", "Only this type, such as TopUp, Capture, Grant or Refund");
  o->flags(fs);
  cmd->run = [&a, o, type](command::Command& c, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) return listNamed(a, c.context(), *o, "transactions", args);
    // A copy takes the type term, so the options bound to the flags stay as parsed and a second
    // run would not add the term twice. --field-selector cause=x with --type Capture sends
    // "cause=x,type=Capture".
    usageOptions opts = *o;
    if (!type->empty()) appendTerm(opts.fieldSelector, "type=" + *type);
    return runTransactions(a, c.context(), opts);
  };
  return cmd;
}

void usageOptions::flags(command::FlagSet& fs) {
  fs.stringVar(since, "since", "", "", "Start of the range: a duration back from now (30d, 12h) or a time");
  fs.stringVar(until, "until", "", "", "End of the range (default now)");
  fs.stringVar(fieldSelector, "field-selector", "", "", "Field selector, such as meter=ComputeSeconds");
  fs.stringVar(output, "output", "o", "", "Output format: wide, csv, json or yaml");
  fs.boolVar(noHeaders, "no-headers", "", false, "Omit table headers");
}

Result<kube::QueryValues> usageOptions::query() const {
  kube::QueryValues q;
  // The flag's name doubles as the query key, so renaming one renames the other. An empty value is
  // left out of the query, which leaves that end of the range to the server.
  for (auto [flag, value] : {std::pair<const char*, const std::string*>{"since", &since}, {"until", &until}}) {
    if (value->empty()) continue;
    if (!RE2::FullMatch(*value, rangePattern())) {
      return fail(usagef("--{}: {} is not a duration such as 30d or 12h, or a time such as 2026-09-01", flag,
                         gotext::quote(*value)));
    }
    q.emplace_back(flag, *value);
  }
  if (!output.empty() && output != "wide" && output != "csv" && output != "json" && output != "yaml") {
    return fail(usagef("--output: {} is not one of wide, csv, json and yaml", gotext::quote(output)));
  }
  std::string selector = fieldSelector;
  if (!object.empty()) {
    // The first slash splits kind from name, and both sides must be non-empty: "train", "/train"
    // and "job/" are refused. For "job/train" slash is 3, and the selector gains
    // "object.kind=Job,object.name=train". Further slashes stay in the name.
    auto slash = object.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == object.size()) {
      return fail(usagef("--object: {} is not KIND/NAME, such as job/train", gotext::quote(object)));
    }
    appendTerm(selector, "object.kind=" + kindName(std::string_view(object).substr(0, slash)) +
                             ",object.name=" + object.substr(slash + 1));
  }
  if (!selector.empty()) q.emplace_back("fieldSelector", selector);
  return q;
}

namespace {

Status runUsage(App& a, const Context& ctx, const usageOptions& o) {
  auto q = o.query();
  if (!q) return fail(q.error());
  if (o.groupBy.empty()) return listUsage(a, ctx, o, *q);
  if (auto st = checkGroupKeys(o.groupBy); !st) return st;
  // sent runs parallel to o.groupBy, and the row loop below relies on equal positions. For
  // project,member it holds "project" and the created-by label key: titles come from the typed
  // key, cell values from the sent one.
  std::vector<std::string> sent;
  for (const auto& k : o.groupBy) sent.push_back(serverKey(k));
  q->emplace_back("groupBy", join(sent, ","));

  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  std::map<std::string, std::string> emails;
  if (std::find(o.groupBy.begin(), o.groupBy.end(), "member") != o.groupBy.end()) {
    // Without the member list the cells show the raw ids.
    if (auto m = memberEmails(ctx, g)) emails = std::move(*m);
  }
  auto reply = fetchReport(ctx, g, kUsageRecordsPath, *q);
  if (!reply) return fail(reply.error());
  // The summary goes out as received, so members appear there by raw id; emails are put into table
  // and CSV cells only.
  if (machineFormat(o.output)) return emitNode(a, o.output, (*reply)->root());

  // The cells of a row are pushed in this same order: group keys, then the quantity for wide and
  // CSV, then the amount. A change here needs its match in the row loop.
  std::vector<std::string> header;
  for (const auto& k : o.groupBy) header.push_back(titleOf(k));
  if (wideOrCSV(o.output)) header.emplace_back("QUANTITY");
  header.emplace_back("AMOUNT");

  std::vector<std::vector<std::string>> rows;
  if (const Node* list = (*reply)->root().find("rows")) {
    for (const Node& row : list->items()) {
      std::vector<std::string> cells;
      for (std::size_t i = 0; i < o.groupBy.size(); ++i) {
        std::string cell = attr(row, {"group", sent[i]});
        if (o.groupBy[i] == "member") {
          // An id without an entry in the member list stays as it is.
          if (auto e = emails.find(cell); e != emails.end()) cell = e->second;
        }
        cells.push_back(dashIfEmpty(std::move(cell)));
      }
      if (wideOrCSV(o.output)) {
        const Node* quantity = row.stringAt("quantity");
        cells.push_back(quantity != nullptr && !quantity->str().empty() ? std::string(quantity->str()) : "-");
      }
      cells.push_back(amountCell(o, attr(row, {"amountUSD"})));
      rows.push_back(std::move(cells));
    }
  }
  return printReport(a, o, header, std::move(rows), kNoUsage);
}

Status listUsage(App& a, const Context& ctx, const usageOptions& o, const kube::QueryValues& q) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto reply = fetchReport(ctx, **gs, kUsageRecordsPath, q);
  if (!reply) return fail(reply.error());
  if (machineFormat(o.output)) return emitItems(a, o, **reply);

  bool wide = wideOrCSV(o.output);
  std::vector<std::string> header{"START", "OBJECT", "METER", "SEGMENT", "QUANTITY", "AMOUNT"};
  // These four titles pair with the four cells pushed under the same condition in the loop; both
  // lists must change together.
  if (wide) header.insert(header.end(), {"UNIT", "RANK", "RATE", "TRANSACTION"});
  std::vector<std::vector<std::string>> rows;
  for (const Node& item : itemsOf((*reply)->root())) {
    std::vector<std::string> cells{
        dashIfEmpty(attr(item, {"periodStartTime"})),
        asciiLower(attr(item, {"object", "kind"})) + "/" + attr(item, {"object", "name"}),
        dashIfEmpty(attr(item, {"meter"})),
        dashIfEmpty(attr(item, {"segment"})),
        dashIfEmpty(attr(item, {"quantity"})),
        amountCell(o, attr(item, {"amountUSD"})),
    };
    if (wide) {
      cells.push_back(dashIfEmpty(attr(item, {"unit"})));
      cells.push_back(dashIfEmpty(attr(item, {"rank"})));
      std::string rate = attr(item, {"rate", "usd"});
      // The rate joins price and unit, so in CSV a usd of "2.10" with a per of "hour" reads
      // "2.10/hour". Without a price the unit is dropped as well and the cell is "-".
      cells.push_back(rate.empty() ? "-" : amountCell(o, rate) + "/" + attr(item, {"rate", "per"}));
      cells.push_back(dashIfEmpty(attr(item, {"transaction"})));
    }
    rows.push_back(std::move(cells));
  }
  return printReport(a, o, header, std::move(rows), kNoUsage);
}

Status runTransactions(App& a, const Context& ctx, const usageOptions& o) {
  auto q = o.query();
  if (!q) return fail(q.error());
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto reply = fetchReport(ctx, **gs, kTransactionsPath, *q);
  if (!reply) return fail(reply.error());
  if (machineFormat(o.output)) return emitItems(a, o, **reply);

  bool wide = wideOrCSV(o.output);
  std::vector<std::string> header{"TIME", "TYPE", "AMOUNT", "BALANCE", "REFERENCE"};
  if (wide) header.insert(header.end(), {"BUCKET", "CAUSE", "DESCRIPTION"});
  std::vector<std::vector<std::string>> rows;
  for (const Node& item : itemsOf((*reply)->root())) {
    // The name decides whether there is a reference to show. A kind without a name gives "-", not
    // a text that ends in a slash.
    std::string refName = attr(item, {"reference", "name"});
    std::vector<std::string> cells{
        dashIfEmpty(attr(item, {"time"})),
        dashIfEmpty(attr(item, {"type"})),
        amountCell(o, attr(item, {"amountUSD"})),
        amountCell(o, attr(item, {"balanceAfterUSD"})),
        refName.empty() ? "-" : asciiLower(attr(item, {"reference", "kind"})) + "/" + refName,
    };
    if (wide) {
      std::string bucket = attr(item, {"bucket", "kind"});
      // A kind of "Credit" with a creditGrant of "g1" reads "Credit:g1". Without a grant the kind
      // stands alone, and with neither the cell becomes "-".
      if (std::string grant = attr(item, {"bucket", "creditGrant"}); !grant.empty()) bucket += ":" + grant;
      cells.push_back(dashIfEmpty(std::move(bucket)));
      cells.push_back(dashIfEmpty(attr(item, {"cause"})));
      cells.push_back(dashIfEmpty(attr(item, {"description"})));
    }
    rows.push_back(std::move(cells));
  }
  return printReport(a, o, header, std::move(rows), kNoTransactions);
}

}  // namespace

std::string kindName(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"job", "Job"},           {"jobs", "Job"},           {"sb", "Sandbox"},          {"sandbox", "Sandbox"},
      {"sandboxes", "Sandbox"}, {"ws", "Workspace"},       {"workspace", "Workspace"}, {"workspaces", "Workspace"},
      {"fn", "Function"},       {"function", "Function"},  {"functions", "Function"},  {"tj", "TrainingJob"},
      {"trainingjob", "TrainingJob"}, {"trainingjobs", "TrainingJob"},
  };
  // Only the lookup ignores case: "SB" finds "Sandbox", while a word outside the table comes back
  // with its capitals untouched, so an exact kind name still reaches the server.
  std::string lower = asciiLower(word);
  for (const auto& [w, kind] : kinds) {
    if (w == lower) return std::string(kind);
  }
  return std::string(word);
}

std::string attr(const Node& obj, std::initializer_list<std::string_view> path) {
  // Walks down one key at a time and stops at the first that is not found. Absent, null and empty
  // values all come back as "", so callers cannot tell them apart and mostly show them through
  // dashIfEmpty.
  const Node* cur = &obj;
  for (std::string_view key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return "";
  }
  return plainText(*cur);
}

Status printReport(App& a, const usageOptions& o, const std::vector<std::string>& header,
                   std::vector<std::vector<std::string>> rows, std::string_view emptyRange) {
  // CSV is settled before the test for empty rows, so an empty range still gives a header line and
  // no notice. Only a cell that is exactly "-" is blanked; a negative amount such as "-5.00"
  // stays. rows is taken by value, so the caller's data is not changed.
  if (o.output == "csv") {
    for (auto& row : rows) {
      for (auto& cell : row) {
        if (cell == "-") cell.clear();
      }
    }
    return writeCSV(a.out(), header, rows);
  }
  if (rows.empty()) return a.errOut().write(std::string(emptyRange) + "\n");
  tabwriter::TabWriter tw(a.out(), 6, 4, 3, ' ', tabwriter::RememberWidths);
  // Tabs separate the cells and the line feed ends the row, which is the form the TabWriter needs
  // to line up columns. Header and rows take the same path, so they share one set of columns.
  auto line = [&, to = a.outSink()](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += '\t';
      printers::appendShownCell(text, cells[i], to);
    }
    text += '\n';
    return tw.write(text);
  };
  if (!o.noHeaders) {
    if (auto st = line(header); !st) return st;
  }
  for (const auto& row : rows) {
    if (auto st = line(row); !st) return st;
  }
  // Writes out what the TabWriter still holds. Its error is the report's result, so it must not be
  // dropped.
  return tw.flush();
}

namespace {

// encoding/csv's rule: quote an empty-free field holding the separator, a
// quote or a line break, one starting with white space, and `\.` (which a
// PostgreSQL COPY would read as the end of data).
bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first character is tested for white space: " x" is quoted, "x " is not.
  return gotext::isSpace(gotext::decodeRune(field).rune);
}

void appendRecord(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a quoted field is doubled: say "hi" is written as "say ""hi""". Line breaks
      // in the field are copied unchanged, so one record may span several lines.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace

Status writeCSV(Writer& out, const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  // The whole text is gathered in memory first, so its size grows with the report. Rows are
  // written with as many fields as they have; it is up to callers to keep them as wide as the
  // header.
  std::string text;
  appendRecord(text, header);
  for (const auto& row : rows) appendRecord(text, row);
  return out.write(text);
}

}  // namespace kelvo::cli
